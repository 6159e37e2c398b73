# shellcheck shell=bash disable=SC2154 # leader, fail: the check's
# Sourced by tests/system/check: the running service's send buffer. systemd binds the socket and
# forces its buffer (SendBuffer=), so the unit's server, without CAP_NET_ADMIN, has it whatever the
# host's net.core.wmem_max, as ss sees it in the container's network; and installing the package
# changed no host-wide setting: the host's ceiling is what it was before the install.
sendbuffer() { # the host's net.core.wmem_max before the install, the buffer the documents give
    local before=$1 want=$2 now tb
    now=$(cat /proc/sys/net/core/wmem_max)
    [ "$now" = "$before" ] || fail "installing in a container changed the host's net.core.wmem_max from $before to $now"
    tb=$(nsenter -t "$leader" -n ss -uamnH 'sport = :37' | sed -n 's/.*skmem:(.*,tb\([0-9]*\),.*/\1/p' | head -1)
    [ "$tb" = "$want" ] || fail "the service's send buffer is ${tb:-not shown by ss}, not $want bytes (the host's net.core.wmem_max is $now)"
    echo "send buffer: $tb bytes (ss -uamn: tb) with the host's net.core.wmem_max at $now, which installing left as it was"
}
