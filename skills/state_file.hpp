// The skill context's state file read and replaced with plain POSIX calls
// (skills/state_file.cpp): Python's io stack costs more than the rest of a
// save_state/load_state pair.  Each call first makes sure that everything
// the Python way would use is the standard thing (the path a plain
// PosixPath with pathlib's own methods, the standard open, os.stat,
// os.replace, os.getpid); otherwise it declines and the caller takes the
// Python way, so that whatever a host or a test patches takes effect.
#pragma once

#include "foundation/orvex.hpp"

// The permission bits of a file's mode (stat.S_IMODE), which a replaced
// state file keeps: the same value on every platform.
constexpr long kPermissionBits = 07777;

// What became of `path.exists()` and `path.read_text()`.
enum class StateRead {
    Declined,    // nothing done: the Python way, exists() included
    Missing,     // exists() is False
    Unreadable,  // exists() is True, reading it failed (read_text raised)
    Text,        // read: the text is ASCII
    NotAscii,    // exists() is True: read_text() must decode it
};

struct StateText {
    StateRead kind = StateRead::Declined;
    orvex::object text;  // for Text
};

#ifndef _WIN32

// Remembers the standard objects; run at import.
void state_file_init();

// A stat() failure that exists() raises is raised here too.
StateText read_state_text(orvex::handle path);

// replace_file_text(target, text) with `os` and `open` the module's os
// and open: true when done here, false when declined before anything was
// done.  `serial` numbers the temporary files of both ways.
bool replace_state_text(orvex::handle target, orvex::handle text, orvex::handle os,
                        orvex::handle open, unsigned long long &serial);

#endif
