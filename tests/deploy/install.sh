#!/usr/bin/env bash
# cmake --install puts the executable, manual page and unit in place, honouring DESTDIR and prefix.
. "$(dirname "$0")/common.sh"

DESTDIR="$scratch/dest" cmake --install "$build" --prefix /usr >/dev/null
expectfile "$scratch/dest/usr/sbin/Morvalen" 755
expectfile "$scratch/dest/usr/share/man/man8/Morvalen.8" 644
expectfile "$scratch/dest/usr/lib/systemd/system/morvalen.service" 644
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/sbin/Morvalen' "$scratch/dest/usr/lib/systemd/system/morvalen.service" ||
    fail "the unit does not start /usr/sbin/Morvalen"
[ "$(find "$scratch/dest" -type f | wc -l)" = 3 ] || fail "unexpected files: $(find "$scratch/dest" -type f)"

cmake --install "$build" --prefix "$scratch/opt" >/dev/null
expectfile "$scratch/opt/sbin/Morvalen" 755
expectfile "$scratch/opt/share/man/man8/Morvalen.8" 644
grep -qx "ExecStart=/usr/bin/stdbuf -oL $scratch/opt/sbin/Morvalen" "$scratch/opt/lib/systemd/system/morvalen.service" ||
    fail "the unit does not follow the install prefix"
echo "install: ok"
