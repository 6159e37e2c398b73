# shellcheck shell=bash disable=SC2154 # machine, scratch, leader and the helpers: the check's
# Sourced by tests/system/check: the container's network, a namespace of the check's own linked
# by a veth pair to a second one, its neighbours', where a forger and a client stand beside the
# server on its subnet; and the step that forges datagrams from the unused addresses of that
# subnet against the installed unit.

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
        [ ! -e "/run/netns/$net" ] || ip netns del "$net" ||
            echo "$checkname: FAIL: can't remove network namespace $net" >&2
    done
}

# The value of key=N in a line of neighbours.cpp.
figure() { # key line
    sed -n "s/.* $1=\([-0-9]*\).*/\1/p" <<<" $2"
}

# Datagrams forged from unused addresses of the server's subnet, as an attacker beside it sends
# them: each reply to one waits some 3 s for an ARP answer that never comes, charged to the
# server's send buffer. For 8 s each, a client beside them asks every 10 ms with a 0.5 s timeout,
# first without a forger, then beside each load (each load's sources its own, so that none finds
# a neighbour another resolved or failed already). Every load must be answered at least 99% of the
# time and as often as without the forger (within 1%), by the same process, never found asleep in
# a reply's send (sampled from the host after each request; a wait in the log's write, the
# journal behind, is a figure). The largest load keeps tens of megabytes of replies waiting at
# once (the line's "held" figure): the unit must give its server a send buffer larger than that,
# which twice a ceiling of 4 MiB is not. Then the unit is restarted, so that the steps after it
# find a server whose first request is theirs.
forgedsources() {
    local main pid tb what rate first sources out asked answered forged drops samples insend inlog
    local held base="" failures="" sampled=0 t
    t=$(now)
    g++ -O2 -std=c++20 -static -pthread tests/system/neighbours.cpp -o "$scratch/neighbours" \
        >"$scratch/neighbours.build" 2>&1 || fail "building tests/system/neighbours.cpp: $(cat "$scratch/neighbours.build")"
    waitfor 10 "port 37 not bound before the forged sources" serving
    main=$(mainpid)
    pid=$(serverhostpid) || fail "no server process found for the forged sources"
    tb=$(nsenter -t "$leader" -n ss -uamnH 'sport = :37' | sed -n 's/.*skmem:(.*,tb\([0-9]*\),.*/\1/p' | head -1)
    while IFS='|' read -r what rate first sources; do
        out=$(ip netns exec "$neighbournet" timeout 60 "$scratch/neighbours" "$serveraddress" \
            "$clientaddress" 37 "$rate" "$first" "$sources" 8 "$pid" "$leader" 2>&1) || fail "$what: neighbours: $out"
        asked=$(figure asked "$out") answered=$(figure answered "$out") forged=$(figure forged "$out")
        drops=$(figure drops "$out") samples=$(figure samples "$out") insend=$(figure insend "$out")
        inlog=$(figure inlog "$out") held=$(figure held "$out")
        [ "${asked:-0}" -gt 0 ] || fail "$what: the client asked nothing: $out"
        sampled=$((sampled + samples))
        if [ -z "$base" ]; then
            base="$answered $asked"
            awk -v a="$answered" -v n="$asked" 'BEGIN { exit !(a * 100 >= n * 99) }' ||
                failures+="; without a forger answered $answered of $asked"
            echo "forged sources: no forger, answered $answered of $asked, receive-buffer drops $drops; the server's send buffer tb$tb (ss -uamn)"
            continue
        fi
        awk -v a="$answered" -v n="$asked" -v base="$base" 'BEGIN { split(base, b, " ")
            exit !(a * 100 >= n * 99 && a / n >= b[1] / b[2] - 0.01) }' ||
            failures+="; $what: answered $answered of $asked (without a forger ${base% *} of ${base#* })"
        [ "$insend" = 0 ] || failures+="; $what: asleep in a reply's send at $insend of $samples samples"
        # The largest load must itself have held more than the 8 MiB a 4 MiB ceiling gives: a
        # forgery that reached nobody, or a count read in the wrong network, would prove nothing.
        [ "$rate" != 30000 ] || [ "${held:-0}" -gt 8388608 ] ||
            failures+="; $what: at most $held bytes held in the send buffer, not more than 8 MiB"
        echo "forged sources: $what, $forged forged in 8 s: answered $answered of $asked (without: ${base% *} of ${base#* }), receive-buffer drops $drops, at most $held bytes held in the send buffer (tb$tb), asleep in a reply's send at $insend of $samples samples (waiting for the journal at $inlog)"
    done <<'LOADS'
no forger|0|198.18.40.10|1
300/s from 1 unused address|300|198.18.40.10|1
3,000/s from 100 unused addresses|3000|198.18.41.0|100
30,000/s from 1,000 unused addresses|30000|198.18.42.0|1000
LOADS
    [ "$(mainpid)" = "$main" ] || fail "the server (pid $main) was replaced by $(mainpid) under the forged sources"
    [ "$sampled" -gt 0 ] || failures+="; whether the server sleeps in a send: its /proc/$pid/wchan named no symbol"
    [ -z "$failures" ] || fail "${failures#; }, with the server's send buffer tb$tb"
    inside systemctl restart morvalen.service || fail "systemctl restart after the forged sources"
    waitfor 10 "port 37 not bound after the forged sources" serving
    echo "forged sources: one server (pid $main) answered through every load, restarted after them; $(since "$t") s in all"
}
