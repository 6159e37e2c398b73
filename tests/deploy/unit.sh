#!/usr/bin/env bash
# The systemd unit of a staged install verifies clean and rates 2.0 or lower for exposure.
. "$(dirname "$0")/common.sh"

# Installed under the scratch prefix, the unit names an executable that exists.
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
unit="$scratch/usr/lib/systemd/system/morvalen.service"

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
    others=$(echo "$1" | grep -E "$otherunit" | grep -Ev '^([^:]*/)?morvalen\.service:' || true)
    [ -z "$others" ] || echo "unit: warnings about systemd's own units, not this one: $others" >&2
    echo "$1" | grep -vxF -f <(printf '%s\n' "$others") || true
}
# Documentation= is checked with man, which finds the staged page through MANPATH.
if ! out=$(MANPATH="$scratch/usr/share/man" systemd-analyze verify "$unit" 2>&1); then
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
            MANPATH="$2" exec systemd-analyze verify "$3"' verify "$scratch/machine-id" "$scratch/usr/share/man" "$unit" 2>&1) ||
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
    # Sockets of the Internet family alone: every other family's row rated closed. The total would
    # hide another family, which adds less than its rounding.
    families=$(echo "$out" | awk '$2 ~ /^RestrictAddressFamilies=~/ && $2 != "RestrictAddressFamilies=~AF_(INET|INET6)" { print $1, $2 }')
    [ "$(echo "$families" | wc -l)" -ge 4 ] || fail "fewer than 4 rows for the socket families other than the Internet's: $families"
    open=$(echo "$families" | grep -v '^✓ ' || true)
    [ -z "$open" ] || fail "the unit allows sockets of families besides the Internet's: $open"
    echo "unit: sockets of no family but the Internet's ($(echo "$families" | awk '{ sub(/^RestrictAddressFamilies=~/, "", $2); print $2 }' | paste -sd' ') closed)"
fi

# The port is the unit's environment variable, "time" unless a drop-in sets it, handed to the
# server as its one argument.
grep -qx 'Environment=MORVALEN_PORT=time' "$unit" || fail "no Environment=MORVALEN_PORT=time in the unit"
command=$(sed -n 's/^ExecStart=//p' "$unit")
# shellcheck disable=SC2016 # systemd's variable, not the shell's
[[ "$command" == *' ${MORVALEN_PORT}' ]] || fail "ExecStart= does not end with the port's variable: $command"
# The unit's own command line, the variable given a free port's number, has each log line in a
# file (no terminal, as under the journal) before the request's reply arrives.
# shellcheck disable=SC2086 # the command line is split as systemd splits it
startserver ${command% *}
needrdate
timeout 5 "$RDATE" -p -u -o "$port" 127.0.0.1 >/dev/null || fail "no reply under the unit's command line"
grep -qE "$(requestline 0 127.0.0.1)" "$scratch/out" || fail "the log line was not written before the reply: $(cat "$scratch/out")"
# The request log goes to a journal namespace of its own, which journald@morvalen.conf bounds.
grep -qx 'LogNamespace=morvalen' "$unit" || fail "no LogNamespace=morvalen in the unit"
echo "unit: log lines written before their replies, into the journal namespace morvalen"
