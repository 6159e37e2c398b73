#!/usr/bin/env bash
# The systemd unit of a staged install verifies clean and rates 2.0 or lower for exposure.
. "$(dirname "$0")/common.sh"

# Installed under the scratch prefix, the unit names an executable that exists.
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
unit="$scratch/usr/lib/systemd/system/morvalen.service"

# Documentation= is checked with man, which finds the staged page through MANPATH.
if ! out=$(MANPATH="$scratch/usr/share/man" systemd-analyze verify "$unit" 2>&1); then
    fail "systemd-analyze verify: $out"
fi
[ -z "$out" ] || fail "systemd-analyze verify found: $out"

out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) || fail "exposure over 2.0: $(echo "$out" | tail -1)"
level=$(echo "$out" | sed -n 's/.*Overall exposure level for morvalen.service: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || fail "no exposure level in: $out"
awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || fail "exposure $level is over 2.0"
echo "unit: exposure $level"
