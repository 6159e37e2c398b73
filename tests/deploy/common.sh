# shellcheck shell=bash
# Shared by the deployment checks: the checks' library (failing with a reason, a scratch folder
# removed on exit), and what the deployment checks need besides.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
checkstart "deploy.$(basename "$0" .sh)"
# shellcheck disable=SC2034 # for the checks that source this
build=$(cd "$1" && pwd)
makescratch

# A part of the check that this run cannot make, and why: printed, and listed in the run's
# closing summary ("Not checked on this run") when CTest runs the check.
notchecked() {
    echo "not checked: $*"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'part\tdeploy.%s: %s\n' "$(basename "$0" .sh)" "$*" >>"$MORVALEN_NOTCHECKED"
}

# A check this run does not make at all, and why: listed in the run's closing summary as a test
# that did not run (CTest reports it as skipped).
notrun() {
    echo "not run: $*"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'skipped\tdeploy.%s: %s\n' "$(basename "$0" .sh)" "$*" >>"$MORVALEN_NOTCHECKED"
    exit 77
}

# The Debian architecture the build is for (a cross build's, or this machine's), and the
# emulator its executables run under ("" where the kernel runs them itself).
# shellcheck disable=SC2034 # for the checks that source this
arch=${MORVALEN_ARCH:-$(dpkg --print-architecture)}
# shellcheck disable=SC2034 # for the checks that source this
emulator=${MORVALEN_EMULATOR:-}

# Fails unless the build found rdate ($RDATE, from the test command): Debian puts it in
# /usr/sbin, off an ordinary user's PATH, so it is never looked for by name alone.
needrdate() {
    [ -n "${RDATE:-}" ] && [ -x "$RDATE" ] || fail "rdate is not installed (Debian package rdate)"
}

expectfile() { # path, mode
    [ -f "$1" ] || fail "missing $1"
    [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), not $2"
}

# Picks a free UDP port into $port, starts "$@ $port" in the background with its standard output
# in $scratch/out and its standard error in $scratch/err, and waits until the port is bound. The
# server is ended on exit.
startserver() {
    freeport
    "$@" "$port" >"$scratch/out" 2>"$scratch/err" &
    pid=$!
    atexit 'stopchild "$pid"'
    local hex
    hex=$(printf '%04X' "$port")
    for _ in $(seq 200); do
        grep -q "00000000:$hex " /proc/net/udp && return 0
        sleep 0.02
    done
    fail "nothing bound port $port: $(cat "$scratch/err")"
}
