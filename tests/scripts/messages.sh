#!/usr/bin/env bash
# What scripts/serve and scripts/install-deps tell their user when something goes wrong, and
# their statuses: a failed release build, an interrupted one (its log where the script says, and
# nothing left in TMPDIR), a port another program holds and a privileged one (each with what to
# try), and a user whom sudo would only ask for a password to refuse (told at once, sudo never
# asked), each missing package named once. The scripts run from a copy of them; cmake, dpkg-query
# and sudo are stubs on PATH (the build's outcome, the packages' state and sudo's answer given by
# the case), the server is the one built here (under MORVALEN_EMULATOR, where the build is for
# another architecture). Usage: messages.sh SOURCEDIR MORVALEN
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
checkstart scripts.messages
source=$1 server=$2
emulator=${MORVALEN_EMULATOR:-}

part() {
    echo "not checked: $1"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'part\tscripts.messages: %s\n' "$1" >>"$MORVALEN_NOTCHECKED"
}

makescratch
chmod 755 "$scratch"
# The server and the run that this script started and has not waited for (each the leader of a
# process group of its own): only those are signalled.
pids=()
atexit 'for p in "${pids[@]}"; do stopchild -g "$p"; done'

mkdir -p "$scratch/tree/scripts" "$scratch/tree/tests" "$scratch/stubs"
cp "$source/scripts/serve" "$source/scripts/install-deps" "$scratch/tree/scripts/"
cp "$source/tests/lib.sh" "$scratch/tree/tests/"
cp "$server" "$scratch/Morvalen"
# What the release build would make: the server, or a script that runs it under the emulator.
if [ -n "$emulator" ]; then
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$scratch/Morvalen" >"$scratch/release"
    chmod 755 "$scratch/release"
else
    cp "$server" "$scratch/release"
fi
# cmake: the release build's outcome, from STUBCMAKE (fail, slow, or built).
cat >"$scratch/stubs/cmake" <<EOF
#!/bin/sh
case "\$STUBCMAKE" in
    fail) echo "stub: the build failed"; exit 2 ;;
    slow) echo "stub: building"; : >"$scratch/started"; exec sleep 60 ;;
    *) mkdir -p build/release && cp "$scratch/release" build/release/Morvalen ;;
esac
EOF
# dpkg-query: every package installed, or none (STUBMISSING).
cat >"$scratch/stubs/dpkg-query" <<'EOF'
#!/bin/sh
[ -z "$STUBMISSING" ] || exit 1
echo "install ok installed"
EOF
# sudo: asks a password it never gets; -n says that one is needed. Any other call is recorded.
cat >"$scratch/stubs/sudo" <<EOF
#!/bin/sh
[ "\$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }
echo "\$*" >>"$scratch/sudoasked"
exit 1
EOF
chmod 755 "$scratch/stubs/"* "$scratch/tree" "$scratch/tree/scripts" "$scratch/tree/tests"
stubpath="$scratch/stubs:$PATH"

# Runs scripts/serve ARGS... with the case's environment; sets status, err (its standard error)
# and last (err's last line).
serve() { # STUBCMAKE, then the command's prefix and arguments
    local stub=$1
    shift
    rm -rf "$scratch/tree/build"
    status=0
    env PATH="$stubpath" STUBCMAKE="$stub" STUBMISSING= "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    err=$(cat "$scratch/err")
    last=$(tail -1 <<<"$err")
}
expect() { # what, status, last line
    [ "$status" = "$2" ] || fail "$1: status $status, not $2: $err"
    [ "$last" = "$3" ] || fail "$1: ends '$last', not '$3'"
    echo "$1: status $status, $last"
}

# A failed build: status 1, its log where the script says.
serve fail "$scratch/tree/scripts/serve" 3737
expect "a failed build" 1 "serve: the release build failed (status 2; whole log: build/release/build.log)"
grep -qx "stub: the build failed" "$scratch/tree/build/release/build.log" || fail "a failed build: no log in build/release/build.log"

# A port that names no service: the server's own message is the last word, with its status.
serve built "$scratch/tree/scripts/serve" nosuchservice
expect "a port that names no service" 1 "can't get \"nosuchservice\" service entry"

# Ctrl-C during the build (SIGINT to the run's process group, this script's own child's): the log
# so far where the script says, and nothing in TMPDIR.
rm -rf "$scratch/tree/build" "$scratch/started"
mkdir "$scratch/tmp"
set -m
env PATH="$stubpath" STUBCMAKE=slow STUBMISSING= TMPDIR="$scratch/tmp" "$scratch/tree/scripts/serve" 3737 \
    >"$scratch/out" 2>"$scratch/err" </dev/null &
run=$!
set +m
pids+=("$run")
for _ in $(seq 500); do
    [ -e "$scratch/started" ] && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.02
done
[ -e "$scratch/started" ] || fail "an interrupted build: the build never started: $(cat "$scratch/err")"
kill -INT -- "-$run"
status=0
wait "$run" || status=$?
pids=()
err=$(cat "$scratch/err") last=$(tail -1 "$scratch/err")
expect "an interrupted build" 130 "serve: interrupted; the build log so far: build/release/build.log"
grep -qx "stub: building" "$scratch/tree/build/release/build.log" || fail "an interrupted build: no log in build/release/build.log"
[ -z "$(ls -A "$scratch/tmp")" ] || fail "an interrupted build left in TMPDIR: $(ls -A "$scratch/tmp")"

# A port another program holds: the server built here, on a free port, until it is bound.
freeport
set -m
"$scratch/release" "$port" >/dev/null 2>&1 &
holder=$!
set +m
pids+=("$holder")
for _ in $(seq 250); do
    portbound "$port" && break
    sleep 0.02
done
portbound "$port" || fail "the server holding port $port never bound it"
serve built "$scratch/tree/scripts/serve" "$port"
expect "a port another program holds" 1 "serve: another program holds port $port (if it is the installed service: sudo systemctl stop morvalen); or serve another: scripts/serve 3737"
stopchild -g "$holder"
pids=()

# A privileged port without the capability to bind it: root runs the script without it.
start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)
privileged=""
for p in $(seq $((start - 1)) -1 1); do
    portbound "$p" || { privileged=$p; break; }
done
prefix=()
[ "$(id -u)" != 0 ] || prefix=(setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service --)
if [ -z "$privileged" ]; then
    part "a privileged port: none here (the kernel's unprivileged ports start at $start)"
elif [ "$(id -u)" = 0 ] && ! setpriv --bounding-set=-net_bind_service true 2>/dev/null; then
    part "a privileged port: setpriv cannot drop the capability to bind one here"
else
    serve built "${prefix[@]}" "$scratch/tree/scripts/serve" "$privileged"
    expect "a privileged port ($privileged)" 1 "serve: port $privileged is privileged: scripts/serve 3737 serves one that any user may bind, or run it as root (sudo scripts/serve $privileged)"
fi

# A user outside the group sudo, whom sudo would ask a password: told at once, sudo never asked
# to act, each missing package named once (the test group shares some with the build's).
asuser=()
[ "$(id -u)" != 0 ] || asuser=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if [ "$(id -u)" != 0 ] && id -nG | tr ' ' '\n' | grep -qx sudo; then
    part "a user outside the group sudo: the user running the tests is in it"
else
    for group in build test; do
        rm -f "$scratch/sudoasked"
        status=0
        "${asuser[@]}" env PATH="$stubpath" STUBMISSING=1 "$scratch/tree/scripts/install-deps" "$group" \
            >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
        err=$(cat "$scratch/err")
        [ "$status" = 1 ] || fail "install-deps $group outside the group sudo: status $status, not 1: $err"
        [ ! -e "$scratch/sudoasked" ] || fail "install-deps $group outside the group sudo asked sudo: $(cat "$scratch/sudoasked")"
        [[ "$err" =~ ^install-deps:\ missing\ Debian\ packages:\ ([^;]*)\;\ you\ are\ not\ in\ the\ group\ sudo:\ as\ root,\ run:\ apt-get\ install\ ([^\(]*)\ \(or, ]] ||
            fail "install-deps $group outside the group sudo: '$err'"
        names=${BASH_REMATCH[1]}
        [ "${BASH_REMATCH[2]}" = "$names" ] || fail "install-deps $group: the command installs '${BASH_REMATCH[2]}', not '$names'"
        twice=$(tr ' ' '\n' <<<"$names" | sort | uniq -d)
        [ -z "$twice" ] || fail "install-deps $group names twice: $twice"
        echo "install-deps $group outside the group sudo: status 1 at once, $(wc -w <<<"$names") packages named once each"
    done
fi
