# shellcheck shell=bash disable=SC2154 # leader, fail: the check's
# Sourced by tests/system/check: the running service's send buffer. In a container the package
# leaves net.core.wmem_max as it is (the setting is the host's: its postinst's guard), so the
# unit's server, without CAP_NET_ADMIN, has twice the host's ceiling (at most 64 MiB, which the
# server asks for), as ss sees it in the container's network; and the host's ceiling is still what
# it was before the install.
sendbuffer() { # the host's net.core.wmem_max before the install
    local before=$1 now tb want
    now=$(cat /proc/sys/net/core/wmem_max)
    [ "$now" = "$before" ] || fail "installing in a container changed the host's net.core.wmem_max from $before to $now"
    tb=$(nsenter -t "$leader" -n ss -uamnH 'sport = :37' | sed -n 's/.*skmem:(.*,tb\([0-9]*\),.*/\1/p' | head -1)
    want=$((2 * (now < 67108864 ? now : 67108864)))
    [ "$tb" = "$want" ] || fail "the service's send buffer is ${tb:-not shown by ss}, not $want bytes (twice the host's net.core.wmem_max, $now)"
    echo "send buffer: $tb bytes (ss -uamn: tb), twice the host's net.core.wmem_max ($now), which installing in a container left as it was"
}
