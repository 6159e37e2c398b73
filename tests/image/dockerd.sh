# shellcheck shell=bash
# Sourced by the image's check: a Docker daemon of its own beside whatever else runs on the
# machine, with its own socket, data, state, pid file and containerd under one folder, and a bridge
# of its own on a 198.18.x.0/24 network. It changes nothing else for good: what it adds to the
# firewall (iptables) is removed when it stops, and the rest of the firewall is left as others
# keep it meanwhile.
# dockerdstart FOLDER [DOCKERD-OPTIONS...]: starts it, sets docker (the client's command line),
# dockerworkarounds; returns 1, with its log's end in dockererror, when it does not answer in 30 s.
# dockerdstop: stops it, removes its bridge and firewall rules, and says what it removed in
# dockerremoved. Both may run again, for a daemon with other options.
# shellcheck disable=SC2034 # dockererror, dockerremoved and the network's names are for the caller
dockerdpid="" dockerbridge="" dockerdir=""
dockerdstart() {
    local dir=$1 x deadline
    shift
    dockerdir=$dir
    mkdir -p "$dir"
    docker=(docker --host "unix://$dir/docker.sock")
    dockerworkarounds=()
    iptables-save >"$dir/iptables.before"
    # A /24 of 198.18.0.0/15 (kept for tests) that no route of the machine uses yet.
    for x in $(seq $(($$ % 200 + 20)) 250) $(seq 20 250); do
        ip -4 route show | grep -q "^198\.18\.$x\." || break
    done
    dockersubnet=198.18.$x.0/24
    dockergateway=198.18.$x.1
    # dockerd's --bip would set the address of docker0, the one bridge every dockerd shares; its own
    # bridge, given with --bridge, cannot take --bip too, so it gets the address here.
    dockerbridge=morvd$$
    ip link add "$dockerbridge" type bridge
    ip addr add "$dockergateway/24" dev "$dockerbridge"
    ip link set "$dockerbridge" up
    # --ip-forward=false: the machine's forwarding, and the FORWARD policy dockerd would set to
    # DROP on enabling it, stay as they are; no trial needs forwarding (the clients are local).
    dockerd --host "unix://$dir/docker.sock" --data-root "$dir/data" --exec-root "$dir/exec" \
        --pidfile "$dir/docker.pid" --bridge "$dockerbridge" --ip-forward=false --log-level warn \
        "$@" >"$dir/dockerd.log" 2>&1 &
    dockerdpid=$!
    deadline=$(($(date +%s) + 30))
    until "${docker[@]}" version >/dev/null 2>&1; do
        if ! kill -0 "$dockerdpid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
            dockererror=$(tail -5 "$dir/dockerd.log")
            return 1
        fi
        sleep 0.1
    done
    dockerworkarounds+=("its own bridge $dockerbridge on $dockersubnet (--bridge; --bip sets docker0's address)" "--ip-forward=false (the machine's forwarding and FORWARD policy untouched)")
    local driver
    driver=$("${docker[@]}" info --format '{{.Driver}}')
    [ "$driver" = overlay2 ] || dockerworkarounds+=("storage driver $driver (overlay2 refused on this file system)")
}
dockerdstop() {
    dockerremoved=""
    if [ -n "$dockerdpid" ]; then
        stopchild "$dockerdpid" 20
        dockerdpid=""
        # Its containerd, and their shims, named by this folder alone.
        local p
        for p in $(pgrep -f "$dockerdir/exec" || true); do
            grep -qF "$dockerdir/exec" "/proc/$p/cmdline" 2>/dev/null && kill -KILL "$p" 2>/dev/null || true
        done
        # What it mounted under its folder, deepest first.
        awk -v d="$dockerdir/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
            while read -r m; do umount -l "$m" 2>/dev/null || true; done
    fi
    if [ -n "$dockerbridge" ]; then
        ip link del "$dockerbridge" 2>/dev/null || true
    fi
    if [ -n "$dockerdir" ] && [ -f "$dockerdir/iptables.before" ]; then
        iptables-save >"$dockerdir/iptables.after"
        dockerremoved=$(python3 - "$dockerdir/iptables.before" "$dockerdir/iptables.after" "$dockerbridge" "$dockersubnet" <<'EOF'
# Removes the rules that are new since the daemon started and are its own (they name its bridge,
# its network, or a DOCKER chain), then the DOCKER chains that are new. Another program's rules,
# added or removed meanwhile, stay as they are.
import shlex, subprocess, sys
def tables(lines):
    found, table = {}, None
    for line in lines:
        line = line.rstrip("\n")
        if line.startswith("*"):
            table = line[1:]
            found[table] = ([], [])
        elif line.startswith(":") and table:
            found[table][0].append(line[1:].split()[0])
        elif line.startswith("-A ") and table:
            found[table][1].append(line)
    return found
before, after = tables(open(sys.argv[1])), tables(open(sys.argv[2]))
bridge, subnet = sys.argv[3], sys.argv[4]
rules = chains = 0
for table, (chainsnow, rulesnow) in after.items():
    chainsthen, rulesthen = before.get(table, ([], []))
    newchains = [c for c in chainsnow if c not in chainsthen and c.startswith("DOCKER")]
    for rule in rulesnow:
        if rule in rulesthen:
            continue
        words = shlex.split(rule)
        if words[1] in newchains:
            continue
        if bridge in words or subnet in words or any(w in newchains for w in words):
            if subprocess.run(["iptables", "-w", "-t", table, "-D"] + words[1:]).returncode == 0:
                rules += 1
    for chain in newchains:
        subprocess.run(["iptables", "-w", "-t", table, "-F", chain], check=True)
    for chain in newchains:
        subprocess.run(["iptables", "-w", "-t", table, "-X", chain], check=True)
        chains += 1
# What is left of its own: nothing, or the check fails.
now = tables(subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout.splitlines())
left = []
for table, (chainsnow, rulesnow) in now.items():
    chainsthen, rulesthen = before.get(table, ([], []))
    left += [f"{table} chain {c}" for c in chainsnow if c not in chainsthen and c.startswith("DOCKER")]
    left += [f"{table} {r}" for r in rulesnow if r not in rulesthen
             and (bridge in shlex.split(r) or subnet in shlex.split(r) or "DOCKER" in r)]
print(f"{rules} rules and {chains} chains" + (f"; LEFT: {left}" if left else ""))
EOF
        )
        rm -f "$dockerdir/iptables.before"
    fi
    dockerbridge=""
}
