# Shell functions shared by setup.sh and browsers.sh (sourced; it runs
# nothing by itself): Debian packages installed as root or named in a line
# that works on this machine, and the progress filters that show apt's and
# the compiler's steps as they happen.
#
# The caller defines say() (its own prefix on stderr).

# The command a user who is not root runs to install the packages given:
# with sudo where there is one, else through su (a minimal Debian has no
# sudo), and without apt-get the bare list for the system's own tool.
install_line() {
    if ! command -v apt-get >/dev/null; then
        echo "install with your system's package manager: $*"
    elif command -v sudo >/dev/null; then
        echo "sudo apt-get update && sudo apt-get install -y $*"
    else
        echo "su -c 'apt-get update && apt-get install -y $*'"
    fi
}

# Install the Debian packages given: as root with apt-get, showing its steps
# and the time taken; otherwise stop with the line that installs them.
need_packages() {
    [ $# -gt 0 ] || return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt_install "$@"
    else
        say "missing system packages: $*. Install them (as root) with:"
        echo "    $(install_line "$@")" >&2
        exit 1
    fi
}

# apt-get's own lines for each package (downloaded, unpacked, set up) as
# they come;
# the whole output goes to build/apt-get.log.  Debconf has no terminal to
# ask on and nothing to ask: its frontend is the non-interactive one, and its
# remarks ("delaying package configuration, ...") are left out.
apt_install() {
    local start=$SECONDS log=build/apt-get.log rc
    mkdir -p build
    say "installing Debian packages: $* (as root, with apt-get; a few minutes)"
    set +e
    {
        DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 "$@"
    } 2>&1 | tee "$log" | apt_progress
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -ne 0 ]; then
        say "apt-get failed (exit status $rc); the end of $log:"
        tail -n 20 "$log" >&2
        exit 1
    fi
    say "Debian packages installed in $((SECONDS - start)) s"
}

# The lines of apt-get's output worth seeing, one per line as it arrives.
# Bash's read takes a pipe a line at a time; Debian's default awk (mawk)
# would read it in blocks and show nothing for a minute, then a burst.
apt_progress() {
    local line
    while IFS= read -r line; do
        case $line in
        Get:*|Hit:*|Fetched\ *|Need\ to\ get\ *|*newly\ installed*|Unpacking\ *|Setting\ up\ *|E:\ *|W:\ *)
            echo "  apt: $line" >&2 ;;
        esac
    done
}

# The build's steps, one short line each, from pip's and scikit-build-core's
# verbose output: the packages pip fetches, CMake's configuring, and each
# compiled file and link from ninja's "[n/m] ..." lines ("[3/12]
# gateway/sockhub.cpp").
build_progress() {
    local line rest what
    local pattern='^ *(\[[0-9]+/[0-9]+\]) (.*)$'
    while IFS= read -r line; do
        case $line in
        Collecting\ *) what=${line#Collecting }; echo "setup:   fetching ${what%% (from *}" >&2; continue ;;
        *"*** Configuring CMake"*) echo "setup:   configuring the build (CMake)" >&2; continue ;;
        *"*** Building project"*) echo "setup:   compiling (one line per file as it is done)" >&2; continue ;;
        esac
        [[ $line =~ $pattern ]] || continue
        rest=${BASH_REMATCH[2]}
        what=${rest##* }
        case $rest in
        *"Building CXX object"*)
            what=${what##*.dir/}; what=${what##*site-packages/}; what=${what%.o}; what=${what%.obj} ;;
        *Linking*) what="linking $what" ;;
        *) what=$rest ;;
        esac
        echo "setup:   ${BASH_REMATCH[1]} $what" >&2
    done
}
