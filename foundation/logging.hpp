// Logging through a module's logger (`logging.Logger`, looked up at call
// time so that a host's patch or handler applies), with complete messages.
#pragma once

#include "py.hpp"

namespace orvex {

// `logger.debug(message)`, `.info`, `.warning`, `.error`.
enum class Level { Debug, Info, Warning, Error };
void log(handle logger, Level level, handle message);

// `logger.error(message, exc_info=e)`: ERROR with the traceback of `e`, as
// `logger.exception` logs inside an except block.
void log_exception(handle logger, handle message, const Error &e);

} // namespace orvex
