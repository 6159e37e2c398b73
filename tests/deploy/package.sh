#!/usr/bin/env bash
# cpack makes a .deb that lands the executable, manual page and unit where Debian puts them, and
# the executable it lands serves a real client.
. "$(dirname "$0")/common.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null
debs=("$scratch"/pkg/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "no single .deb: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morvalen ] || fail "package $(field Package)"
[ "$(field Section)" = net ] || fail "section $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[[ "$(field Depends)" == *"libc6 (>="* ]] || fail "no libc6 dependency: $(field Depends)"
[[ "$(field Depends)" == *netbase* ]] || fail "no netbase dependency: $(field Depends)"
[ "$(field Description | head -1)" = "Time Protocol (RFC 868) server over UDP" ] || fail "description $(field Description)"

dpkg -x "$deb" "$scratch/root"
expectfile "$scratch/root/usr/sbin/Morvalen" 755
expectfile "$scratch/root/usr/share/man/man8/Morvalen.8" 644
expectfile "$scratch/root/usr/lib/systemd/system/morvalen.service" 644
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/sbin/Morvalen' "$scratch/root/usr/lib/systemd/system/morvalen.service" ||
    fail "the packaged unit does not start /usr/sbin/Morvalen"
[ "$(find "$scratch/root" -type f | wc -l)" = 3 ] || fail "unexpected files: $(find "$scratch/root" -type f)"

# The packaged executable answers rdate.
startserver "$scratch/root/usr/sbin/Morvalen"
timeout 5 rdate -p -u -o "$port" 127.0.0.1 >"$scratch/rdate" || fail "rdate got no time: $(cat "$scratch/rdate" "$scratch/err")"
echo "package: ok ($(basename "$deb"), rdate printed $(cat "$scratch/rdate"))"
