#!/usr/bin/env bash
# The systemd units of a staged install verify clean, and the service rates 2.0 or lower for
# exposure.
. "$(dirname "$0")/common.sh"

# Installed under the scratch prefix, the unit names an executable that exists.
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
unit="$scratch/usr/lib/systemd/system/morvalen.service"
socketunit="$scratch/usr/lib/systemd/system/morvalen.socket"

# systemd-analyze starts a manager of its own, which wants /run/systemd: an ordinary user gets it
# only on a booted system (systemd 257 and later insist on it), not in a root that is not booted.
unbooted() { # systemd-analyze's output
    [ "$(id -u)" != 0 ] && [ ! -d /run/systemd ] &&
        [[ "$1" == *"Failed to create directory '/run/systemd/': Permission denied"* ]]
}
# Where the machine has no ID yet (/etc/machine-id empty or missing, as in Debian's container
# images and roots run without booting), systemd's own units that this unit pulls in
# (systemd-journald@.service, for its journal namespace) draw warnings: those are shown, and only
# what concerns this unit, or names no unit, is printed, for the check to fail on.
ownfindings() { # systemd-analyze verify's output
    local otherunit='^(/[^:]*/)?[^/:]+\.(service|socket|target|slice|mount|path|timer|device|swap|scope):' others
    others=$(echo "$1" | grep -E "$otherunit" | grep -Ev '^([^:]*/)?morvalen\.(service|socket):' || true)
    [ -z "$others" ] || echo "unit: warnings about systemd's own units, not this one: $others" >&2
    echo "$1" | grep -vxF -f <(printf '%s\n' "$others") || true
}
# Documentation= is checked with man, which finds the staged page through MANPATH.
if ! out=$(MANPATH="$scratch/usr/share/man" systemd-analyze verify "$unit" "$socketunit" 2>&1); then
    if unbooted "$out"; then
        notchecked "systemd-analyze verify and security: $(systemd-analyze --version | head -1) needs /run/systemd, which an ordinary user cannot create on a system that is not booted"
    else
        fail "systemd-analyze verify: $out"
    fi
else
    mine=$(ownfindings "$out")
    [ -z "$mine" ] || fail "systemd-analyze verify found: $mine"
    # Once more in the shape of Debian's container images, as root: in a mount namespace of its
    # own, /etc/machine-id empty and /run/systemd that of no booted systemd (each where it exists).
    if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
        notchecked "systemd-analyze verify with no machine ID: needs root, and a mount namespace of its own"
    else
        : >"$scratch/machine-id"
        # shellcheck disable=SC2016 # the inner shell's arguments
        status=0
        out=$(unshare --mount --propagation private sh -c '
            { [ ! -e /etc/machine-id ] || mount --bind "$1" /etc/machine-id; } &&
                { [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd; } || exit 125
            MANPATH="$2" exec systemd-analyze verify "$3" "$4"' verify "$scratch/machine-id" "$scratch/usr/share/man" "$unit" "$socketunit" 2>&1) ||
            status=$?
        if [ "$status" = 125 ]; then
            notchecked "systemd-analyze verify with no machine ID: can't mount over /etc/machine-id or /run/systemd here: $out"
        else
            [ "$status" = 0 ] || fail "systemd-analyze verify with no machine ID: $out"
            mine=$(ownfindings "$out")
            [ -z "$mine" ] || fail "systemd-analyze verify with no machine ID found: $mine"
            echo "unit: verified clean with no machine ID too"
        fi
    fi

    out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || fail "exposure over 2.0: $(echo "$out" | tail -1)"
    level=$(echo "$out" | sed -n 's/.*Overall exposure level for morvalen.service: \([0-9.]*\).*/\1/p')
    [ -n "$level" ] || fail "no exposure level in: $out"
    awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || fail "exposure $level is over 2.0"
    echo "unit: exposure $level"
    # No socket of any family, the Internet's included: every family's row rated closed. The
    # total would hide one, which adds less than its rounding.
    families=$(echo "$out" | awk '$2 ~ /^RestrictAddressFamilies=~/ { print $1, $2 }')
    [ "$(echo "$families" | wc -l)" -ge 5 ] || fail "fewer than 5 rows for the socket families: $families"
    open=$(echo "$families" | grep -v '^✓ ' || true)
    [ -z "$open" ] || fail "the unit allows sockets of some family: $open"
    echo "unit: sockets of no family ($(echo "$families" | awk '{ sub(/^RestrictAddressFamilies=~/, "", $2); print $2 }' | paste -sd' ') closed)"
fi

# The port is the socket unit's: every local IPv4 address, port 37, with a send buffer that
# systemd forces; the service's command line is the executable alone, the socket on its standard
# input and its lines in the journal.
grep -qx 'ListenDatagram=0.0.0.0:37' "$socketunit" || fail "the socket unit listens on no 0.0.0.0:37"
grep -qx 'SendBuffer=64M' "$socketunit" || fail "the socket unit sets no 64M send buffer"
grep -qx 'Requires=morvalen.socket' "$unit" || fail "the service does not require its socket"
grep -qx 'StandardInput=socket' "$unit" || fail "the service does not take its socket on standard input"
grep -qx 'StandardOutput=journal' "$unit" || fail "the service's lines would go into its socket"
command=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$command" = "$scratch/usr/sbin/Morvalen" ] || fail "ExecStart= is not the executable alone: $command"
# That command line, given a bound socket on standard input as systemd gives it (on a free port),
# has each log line in a file (no terminal, as under the journal) before the request's reply
# arrives.
# shellcheck disable=SC2016 # the Python program's text
python3 -c 'import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
with open(sys.argv[1], "w") as f:
    print(s.getsockname()[1], file=f)
os.dup2(s.fileno(), 0)
os.execv(sys.argv[2], sys.argv[2:])' "$scratch/port" "$command" >"$scratch/out" 2>"$scratch/err" &
pid=$!
atexit 'stopchild "$pid"'
for _ in $(seq 200); do
    [ -s "$scratch/port" ] && break
    sleep 0.02
done
port=$(cat "$scratch/port" 2>/dev/null) || fail "no socket was bound for the server: $(cat "$scratch/err")"
needrdate
timeout 5 "$RDATE" -p -u -o "$port" 127.0.0.1 >/dev/null || fail "no reply under the unit's command line: $(cat "$scratch/err")"
grep -qE "$(requestline 0 127.0.0.1)" "$scratch/out" || fail "the log line was not written before the reply: $(cat "$scratch/out")"
# The request log goes to a journal namespace of its own, which journald@morvalen.conf bounds.
grep -qx 'LogNamespace=morvalen' "$unit" || fail "no LogNamespace=morvalen in the unit"
echo "unit: log lines written before their replies, into the journal namespace morvalen"
