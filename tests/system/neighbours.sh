# shellcheck shell=bash disable=SC2154 # machine, scratch, leader, stepname and the helpers: the check's
# Sourced by tests/system/check: the container's network, a namespace of the check's own linked
# by a veth pair to a second one, its neighbours', where a forger and a client stand beside the
# server on its subnet.

# The two networks, by names of the check's own. The link carries 198.18.40.0/21: the container
# is 198.18.40.1 and the client 198.18.40.2, and the 1,100 unused sources of the loads fit beside
# them (nobody holds those, so nobody answers ARP for them).
servernet="$machine"
neighbournet="$machine-neighbours"
serveraddress=198.18.40.1
clientaddress=198.18.40.2

# Makes both networks and their link, once: the container boots into the same network again
# after a reboot. Loopback is brought up here as well as by the container's systemd.
makenetworks() {
    [ ! -e "/run/netns/$servernet" ] || return 0
    ip netns add "$servernet"
    ip netns add "$neighbournet"
    ip -n "$servernet" link add mvs0 type veth peer name mvn0 netns "$neighbournet"
    ip -n "$servernet" addr add "$serveraddress/21" dev mvs0
    ip -n "$neighbournet" addr add "$clientaddress/21" dev mvn0
    ip -n "$servernet" link set lo up
    ip -n "$servernet" link set mvs0 up
    ip -n "$neighbournet" link set lo up
    ip -n "$neighbournet" link set mvn0 up
}
# Removes both (the link goes with them), whichever exist; once the container has ended.
dropnetworks() {
    local net
    for net in "$servernet" "$neighbournet"; do
        [ ! -e "/run/netns/$net" ] || ip netns del "$net" || echo "FAIL: can't remove network namespace $net" >&2
    done
}
