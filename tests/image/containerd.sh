# shellcheck shell=bash
# Sourced by the image's check: a containerd of its own beside whatever else runs on the machine,
# with runc, its socket, root, state and configuration under one folder, in a network namespace
# of its own (loopback up) so that host networking there serves port 37 whoever holds the
# machine's. It runs as the first process of a PID namespace and in a mount namespace of its
# own, with a tmpfs on /run/containerd, where containerd 1.6 puts its shims' sockets and runc's
# state whatever its state folder: its end ends every shim and container it started, and their
# mounts go with it. It changes nothing else for good: the cgroups runc makes for its containers
# are removed when it stops.
# containerdstart FOLDER [NETNS]: starts it, sets CONTAINERD_ADDRESS (exported, for ctr), containerdnet
# (the network namespace, empty with its reason in containerdnetskip when none can be made: then
# containerd runs in the machine's network) and containerdpid (its pid); returns 1, with its
# log's end in containerderror, when it does not answer within 30 s. Given NETNS, the name of a
# network namespace the caller made, containerd runs there and leaves it in place.
# ctr's namespaces of this check's own are named morvalen-ctr-PID (ctr names a container's cgroup
# /NAMESPACE/ID, machine-wide): their cgroups are removed too.
# containerdstop: stops it and says what it left in containerdleft (empty: nothing).
# containerdtini NAME: sets tini, the machine's pid of the container's first process.
# shellcheck disable=SC2034 # containerderror, containerdleft and the like are for the caller
containerdunshare="" containerdpid="" containerddir="" containerdnet="" containerdnetskip="" containerdnetgiven=""
containerdcgroups=() containerdmade=()
containerdstart() {
    local dir=$1 deadline c enter=()
    containerddir=$dir
    mkdir -p "$dir"
    # The cgroup folders named like ctr's default (/NAMESPACE/ID) that exist already are
    # others'.
    containerdcgroups=()
    for c in /sys/fs/cgroup/*/ /sys/fs/cgroup/; do
        [ -e "${c}default" ] || containerdcgroups+=("${c}default")
    done
    containerdnet=morvalen-ctr-$$ containerdnetskip="" containerdnetgiven=${2:-}
    if [ -n "$containerdnetgiven" ]; then
        containerdnet=$containerdnetgiven
        enter=(nsenter "--net=/run/netns/$containerdnet")
    elif ip netns add "$containerdnet" 2>"$dir/netns.err" && ip -n "$containerdnet" link set lo up 2>>"$dir/netns.err"; then
        enter=(nsenter "--net=/run/netns/$containerdnet")
    else
        containerdnetskip="ip netns add: $(head -1 "$dir/netns.err")"
        ip netns del "$containerdnet" 2>/dev/null || true
        containerdnet=""
    fi
    # The CRI plugin (Kubernetes' interface) and the snapshotters and tracing this needs not are
    # left out; the opt plugin would install into /var/lib/containerd/opt.
    cat >"$dir/config.toml" <<EOF
version = 2
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.devmapper", "io.containerd.snapshotter.v1.zfs", "io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing"]
[grpc]
  address = "$dir/containerd.sock"
[ttrpc]
  address = "$dir/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/opt"
EOF
    # ctr itself makes its containers' standard streams in /run/containerd/fifo, which the shims
    # must see: that folder (made as ctr would) is bound into the tmpfs.
    containerdmade=()
    for c in /run/containerd /run/containerd/fifo; do
        [ -d "$c" ] || containerdmade=("$c" "${containerdmade[@]}")
    done
    mkdir -p /run/containerd/fifo "$dir/fifo"
    "${enter[@]}" unshare --pid --kill-child --mount-proc sh -c "mount --bind /run/containerd/fifo '$dir/fifo' && mount -t tmpfs -o mode=0700 morvalen-ctr /run/containerd && mkdir /run/containerd/fifo && mount --move '$dir/fifo' /run/containerd/fifo && exec containerd --config '$dir/config.toml' --address '$dir/containerd.sock' --root '$dir/root' --state '$dir/state' --log-level warn" \
        >"$dir/containerd.log" 2>&1 &
    containerdunshare=$!
    export CONTAINERD_ADDRESS=$dir/containerd.sock
    deadline=$(($(date +%s) + 30))
    containerdpid=""
    until [ -n "$containerdpid" ] && ctr version >/dev/null 2>&1; do
        if ! kill -0 "$containerdunshare" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
            containerderror=$(tail -5 "$dir/containerd.log")
            return 1
        fi
        containerdpid=$(awk '{ print $1 }' "/proc/$containerdunshare/task/$containerdunshare/children" 2>/dev/null)
        [ -z "$containerdpid" ] || [ "$(cat "/proc/$containerdpid/comm" 2>/dev/null)" = containerd ] || containerdpid=""
        sleep 0.05
    done
}
containerdtini() { # name
    local pid h s
    tini=""
    # ctr gives the pid in containerd's PID namespace: the container's first process is the one
    # of the shims' children with that pid there.
    pid=$(ctr task ls 2>/dev/null | awk -v n="$1" '$1 == n { print $2 }')
    [ -n "$pid" ] || return 1
    for s in $(cat "/proc/$containerdpid/task/"*/children 2>/dev/null); do
        for h in $(cat "/proc/$s/task/"*/children 2>/dev/null); do
            [ "$(awk '/^NSpid:/ { print $3 }' "/proc/$h/status" 2>/dev/null)" != "$pid" ] || tini=$h
        done
    done
    [ -n "$tini" ]
}
containerdstop() {
    local deadline c d
    containerdleft=""
    if [ -n "$containerdunshare" ]; then
        # containerd's end, as its PID namespace's first process, ends every shim and container.
        [ -z "$containerdpid" ] || kill "$containerdpid" 2>/dev/null || true
        deadline=$(($(date +%s) + 10))
        while kill -0 "$containerdunshare" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
        kill -KILL "$containerdunshare" 2>/dev/null || true
        wait "$containerdunshare" 2>/dev/null || true
        containerdunshare="" containerdpid=""
    fi
    # The cgroups of its containers (ctr names them /NAMESPACE/ID; the IDs are this check's), in
    # every hierarchy, then the parents they made.
    while read -r d; do
        deadline=$(($(date +%s) + 5))
        until rmdir "$d" 2>/dev/null || [ ! -d "$d" ] || [ "$(date +%s)" -ge "$deadline" ]; do sleep 0.05; done
        [ ! -d "$d" ] || containerdleft+=" cgroup $d"
    done < <(find /sys/fs/cgroup -mindepth 2 -maxdepth 3 -type d \( -path "*/default/morvalen-ctr-$$-*" -o -path "*/morvalen-ctr-$$/*" \) 2>/dev/null)
    for d in /sys/fs/cgroup/*/morvalen-ctr-$$ /sys/fs/cgroup/morvalen-ctr-$$; do
        [ ! -d "$d" ] || rmdir "$d" 2>/dev/null || containerdleft+=" cgroup $d"
    done
    for c in "${containerdcgroups[@]}"; do
        rmdir "$c" 2>/dev/null || true
    done
    containerdcgroups=()
    if [ -n "$containerdnet" ] && [ -z "$containerdnetgiven" ]; then
        ip netns del "$containerdnet" 2>/dev/null || containerdleft+=" network namespace $containerdnet"
        containerdnet=""
    fi
    # ctr's stream folders of this check's containers (a detached run leaves its own), and the
    # folders made for them.
    for d in /run/containerd/fifo/*/; do
        [ -n "$(find "$d" -maxdepth 1 -name "morvalen-ctr-$$-*" 2>/dev/null)" ] || continue
        find "$d" -maxdepth 1 -name "morvalen-ctr-$$-*" -delete
        rmdir "$d" 2>/dev/null || true
    done
    for d in "${containerdmade[@]}"; do
        rmdir "$d" 2>/dev/null || true
    done
    containerdmade=()
    if [ -n "$containerddir" ]; then
        awk -v d="$containerddir/" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo && containerdleft+=" mounts under $containerddir"
        pgrep -f "$containerddir/" >/dev/null && containerdleft+=" processes naming $containerddir"
    fi
    containerdleft=${containerdleft# }
}
