# shellcheck shell=bash
# The shell checks' shared library, sourced by every check: failing, steps and their times, the
# ERR trap, clean-ups on exit and a scratch folder, stopping what a check started, handing files
# back to the invoking user, the request line's one expression, free ports, and the cgroups of
# booted containers. A check calls checkstart NAME first.

# Names the check in its messages, and makes a command that ends it through set -e say so, in one
# line: the check, the step, the command's status, line and text (not where a failure is
# expected: set +e, or a command whose status is tested). errtrace (set -E): a command that fails
# inside a function is named too, not only the function's call; but only in the check's own
# shell, since a subshell (a pipeline's, a process substitution's) that ends under set -e does not
# end the check, and one that ends it is named where the check's shell sees it fail. The line is
# said on exit (checkexit), where the standard error is the check's own again: a command that fails
# inside a function whose call sends its standard error elsewhere (f 2>/dev/null) ends the check
# there, and a line said at once would go with it.
checkname=$(basename "$0") stepname="" stepstarted=$SECONDS checkfailure=""
checkstart() { # name
    checkname=$1 stepname="" stepstarted=$SECONDS
    set -E
    trap 'checkerror $? $LINENO "$BASH_COMMAND"' ERR
    trap checkexit EXIT
}
checkerror() { # status line command
    [[ $- != *e* ]] || [ "$BASHPID" != $$ ] || checkfailure="$checkname: ${stepname:+$stepname: }failed (status $1) at line $2: $3"
}

# The step under way, named in every failure from now on; stepseconds, its time so far.
checkstep() { # name
    stepname=$1 stepstarted=$SECONDS
}
stepseconds() { echo $((SECONDS - stepstarted)); }

# A failure the check found: said with the check's name and step, and the check ends (status 1).
fail() { # what
    echo "$checkname: ${stepname:+$stepname: }FAIL: $*" >&2
    exit 1
}

# The caller's own clean-up, run on exit whatever ends the check (bash runs its exit trap on a
# fatal signal too), the last added first, then the scratch folder removed: a command line, read
# at exit (it sees the variables as they are then), or a command and its arguments as they are
# now. A clean-up may read the check's exit status in $checkstatus (to show more where it failed).
checkcleanups=()
atexit() { # command line | command argument...
    if [ $# = 1 ]; then
        checkcleanups+=("$1")
    else
        checkcleanups+=("$(printf '%q ' "$@")")
    fi
    trap checkexit EXIT
}
checkexit() {
    local status=$? checkcleanup
    # shellcheck disable=SC2034 # for the clean-ups
    checkstatus=$status
    # Every clean-up runs even where one fails or names a variable not yet set, and the check's own
    # status is kept. Each is taken off the list before it runs: no variable of a clean-up's own
    # (a loop's, for i in ...) can lose or repeat one.
    set +eu
    trap - ERR
    [ -z "$checkfailure" ] || echo "$checkfailure" >&2
    while [ ${#checkcleanups[@]} -gt 0 ]; do
        checkcleanup=${checkcleanups[-1]}
        unset 'checkcleanups[-1]'
        eval "$checkcleanup"
    done
    [ -z "${checkscratch:-}" ] || rm -rf "$checkscratch"
    exit "$status"
}
# A scratch folder of the check's own into $scratch (in TMPDIR, or PREFIX.XXXXXX), removed on exit
# after the clean-ups, which may still need it.
makescratch() { # [prefix]
    scratch=$(mktemp -d ${1:+"$1.XXXXXX"})
    checkscratch=$scratch
    trap checkexit EXIT
}

# Ends a process this check started, or with -g the process group it leads (started under set -m):
# TERM, then KILL once it has not ended within the bound (10 s by default), then waited for. Only
# a child of this shell that is still running is signalled, never a pid that has ended, been
# reaped and been given to another process since.
stopchild() { # [-g] pid [seconds]
    local group=""
    [ "$1" != -g ] || { group=-; shift; }
    local pid=$1 bound=${2:-10}
    running "$pid" || { [ -z "$pid" ] || wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM -- "$group$pid" 2>/dev/null || true
    for _ in $(seq $((bound * 10))); do
        running "$pid" || break
        sleep 0.1
    done
    # A group's leader may end before the rest of it: what is left of the group is killed too.
    if { [ -n "$group" ] && kill -0 -- "-$pid" 2>/dev/null; } || running "$pid"; then
        kill -KILL -- "$group$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}
# Whether a process is a child of this shell that has not ended.
running() { # pid
    local stat parent state
    [ -n "$1" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    read -r state parent _ <<<"$stat"
    [ "$parent" = "$BASHPID" ] && [ "$state" != Z ]
}

# Run as root in a tree another user owns (sudo in one's own clone), gives the paths given back
# to that user, so that the user's own runs can write them again; -h: a link is given, never what
# it points to. Nothing where root owns the tree, or without root.
handback() { # tree path...
    local owner path
    owner=$(stat -c %u:%g "$1")
    shift
    [ "$(id -u)" -eq 0 ] && [ "${owner%:*}" != 0 ] || return 0
    for path in "$@"; do
        [ ! -e "$path" ] || chown -R -h "$owner" "$path"
    done
}

# A request's line as the server logs it, "Cliente N: ADDRESS<TAB>porta: PORT", whole: of request
# NUMBER from ADDRESS where they are given (NUMBER may be a group, such as '([0-9]+)', for sed -E),
# of any otherwise. An extended regular expression, which bash's =~, grep -E, grep -P and sed -E
# read alike: the checks' one definition of the line's format.
requestline() { # [number [address]]
    local number=${1:-[0-9]+} address='[0-9.]+'
    [ -z "${2:-}" ] || address=${2//./\\.}
    printf '^Cliente %s: %s\tporta: [0-9]+$' "$number" "$address"
}


# Whether a UDP socket here (any address, IPv4 or IPv6) is bound to PORT.
portbound() { # port
    cat /proc/net/udp /proc/net/udp6 2>/dev/null |
        awk -v p="$(printf ':%04X' "$1")" 'substr($2, length($2) - 4) == p { found = 1 } END { exit !found }'
}
# Sets port to a UDP port nothing here is bound to, outside the range the kernel
# gives clients: one picked in that range and let go can be taken by any client socket (another
# test's, another suite's on this machine) before the server is given it; outside it only another
# pick can, at random among thousands. Where MORVALEN_PORTCLAIMS names a folder (the suite's, which
# its C++ tests claim their ports in too), the port is claimed there until this shell ends: a lock
# on a file of its name, which no other pick of the suite then takes.
freeport() {
    local low=32768 high=60999 first last p fd
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    if [ "$low" -gt 11024 ]; then first=10000 last=$((low - 1)); else first=$((high + 1)) last=65535; fi
    [ -z "${MORVALEN_PORTCLAIMS:-}" ] || mkdir -p "$MORVALEN_PORTCLAIMS"
    for _ in $(seq 1000); do
        [ "$first" -le "$last" ] || break
        p=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
        if [ -n "${MORVALEN_PORTCLAIMS:-}" ]; then
            exec {fd}>"$MORVALEN_PORTCLAIMS/$p"
            flock -n "$fd" || { exec {fd}>&-; continue; }
        fi
        if ! portbound "$p"; then
            # shellcheck disable=SC2034 # the caller's
            port=$p
            return 0
        fi
        [ -z "${MORVALEN_PORTCLAIMS:-}" ] || exec {fd}>&-
    done
    fail "no free UDP port outside the clients' range $low-$high"
}

# Where a container and everything it starts are tracked: a cgroup of the given name below the
# caller's own, in each hierarchy that tracks processes (on a hybrid host the named systemd one
# and the unified one; on a unified host the one). Booted containers in cgroups of their own never
# share a unit's cgroup with another check's container, nor count its processes.
cgroupdirs() { # name
    local hierarchy path
    while IFS=: read -r _ hierarchy path; do
        path=${path%/}
        case "$hierarchy" in
            name=systemd) echo "/sys/fs/cgroup/systemd$path/$1" ;;
            "")
                if [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
                    echo "/sys/fs/cgroup/unified$path/$1"
                elif [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
                    echo "/sys/fs/cgroup$path/$1"
                fi
                ;;
        esac
    done </proc/self/cgroup
}
# Moves the shell that calls it (a subshell, which then execs the container) into the cgroup of
# that name.
cgroupenter() { # name
    local dir
    for dir in $(cgroupdirs "$1"); do
        mkdir -p "$dir"
        echo "$BASHPID" >"$dir/cgroup.procs"
    done
}
# Removes the cgroup of that name, once what ran in it has ended; whatever is left in it (a
# container killed before it could power off) is killed first: all of it was started in it.
dropcgroup() { # name
    local dirs dir left
    dirs=$(cgroupdirs "$1")
    for _ in $(seq 50); do
        left=""
        # Each hierarchy in turn, every time round: the unified one's cgroup.kill ends what the
        # named one (which has none) still holds.
        for dir in $dirs; do
            [ -d "$dir" ] || continue
            find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$dir" ] || continue
            left=1
            [ ! -e "$dir/cgroup.kill" ] || echo 1 >"$dir/cgroup.kill" 2>/dev/null || true
        done
        [ -n "$left" ] || return 0
        sleep 0.1
    done
}
