#!/usr/bin/env bash
# The image's launcher without a container or a runtime: given its file capability
# (cap_net_bind_service=p) and run as uid 65534 with no capability of its own, it must pass that
# capability on to the server, which then serves port 37 (in a network namespace of its own) with
# it in its inheritable, permitted, effective and ambient sets; without the file capability, or
# with new privileges forbidden, the server runs without it and says why it cannot bind.
# A launcher whose exec fails ends with status 127 and says why, so that a missing server never
# reads as the server's own failure. The copies live in a folder of the build tree (SCRATCHROOT),
# not in /tmp, which Debian 13 mounts nosuid.
# Usage: raisebind.sh RAISEBIND MORVALEN SCRATCHROOT. Needs root; ends with status 77 otherwise,
# which CTest reports as skipped.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
checkstart image.raisebind

skip() {
    echo "not checked: $1"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'skipped\timage.raisebind: %s\n' "$1" >>"$MORVALEN_NOTCHECKED"
    exit 77
}

# One run, inside the network namespace: the launcher as uid 65534, with what setpriv is given
# besides; prints "serving CAPINH CAPPRM CAPEFF CAPAMB" once a request on port 37 is answered, or
# "ended STATUS: STDERR".
if [ "${1:-}" = --inside ]; then
    launcher=$2 server=$3 scratch=$4
    shift 4
    ip link set lo up
    # Past the change of user, an exec leaves no capability of root's: what setpriv adds is set
    # by a second one, which holds none. The inheritable set, which a change of user keeps, is
    # emptied first: a container's root may hold one (systemd-nspawn's does).
    more=()
    [ $# = 0 ] || more=(setpriv "$@" --)
    # Opened here and run through /proc/self/fd, so that uid 65534 needs no way through the
    # folders that hold the build tree (a home, or /root, of mode 700). With no server, its
    # descriptor is closed: the launcher's exec fails for want of a file.
    exec 3<"$launcher"
    if [ "$server" = none ]; then exec 4<&-; else exec 4<"$server"; fi
    setpriv --inh-caps=-all --reuid=65534 --regid=65534 --clear-groups -- "${more[@]}" /proc/self/fd/3 /proc/self/fd/4 \
        >"$scratch/out" 2>"$scratch/err" &
    pid=$!
    atexit 'stopchild "$pid"'
    for _ in $(seq 500); do
        grep -q '^ *[0-9]*: 00000000:0025 ' /proc/net/udp && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    if ! kill -0 "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        echo "ended $status: $(cat "$scratch/err")"
        exit 0
    fi
    caps=$(awk '/^Cap(Inh|Prm|Eff|Amb):/ { printf " %s", $2 }' "/proc/$pid/status")
    python3 - <<'PY' || exit 1
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"", ("127.0.0.1", 37))
try:
    data = s.recv(64)
except socket.timeout:
    sys.exit("no reply on port 37 within 5 s")
if len(data) != 4:
    sys.exit(f"a reply of {len(data)} bytes")
PY
    echo "serving$caps"
    exit 0
fi

raisebind=$1 server=$2 scratchroot=$3
[ "$(id -u)" -eq 0 ] || skip "needs root, to give the launcher its file capability and run it as another user"
command -v setcap >/dev/null || fail "setcap is not installed (Debian package libcap2-bin)"
command -v ip >/dev/null || fail "ip is not installed (Debian package iproute2)"
# Root in a container may make a network namespace yet not configure it (no CAP_NET_ADMIN).
if ! why=$(unshare --net ip link set lo up 2>&1); then
    skip "can't bring loopback up in a network namespace of its own: ${why##*: }"
fi
mkdir -p "$scratchroot"
makescratch "$scratchroot/raisebind"
# A file system mounted nosuid ignores file capabilities.
! findmnt -n -o OPTIONS -T "$scratch" | tr ',' '\n' | grep -qx nosuid ||
    skip "$scratchroot is mounted nosuid, where file capabilities do nothing"
cp "$server" "$scratch/Morvalen"
cp "$raisebind" "$scratch/plain"
cp "$raisebind" "$scratch/raisebind"
setcap cap_net_bind_service=p "$scratch/raisebind" ||
    skip "the file system of $scratch holds no file capabilities"

# The launcher, the server it runs, what setpriv adds, and what must follow.
denied="ended 1: can't bind to time port: Permission denied"
cases=(
    "with its file capability|raisebind|Morvalen||serving 0000000000000400 0000000000000400 0000000000000400 0000000000000400"
    "without its file capability|plain|Morvalen||$denied"
    "with new privileges forbidden|raisebind|Morvalen|--no-new-privs|$denied"
    "with no server to run|raisebind|none||ended 127: raisebind: can't run /proc/self/fd/4: No such file or directory"
)
for c in "${cases[@]}"; do
    IFS='|' read -r what launcher server extra expected <<<"$c"
    [ "$server" = none ] || server=$scratch/$server
    # shellcheck disable=SC2086 # no option, or one
    got=$(unshare --net bash "$0" --inside "$scratch/$launcher" "$server" "$scratch" $extra) ||
        fail "$what: $got"
    [ "$got" = "$expected" ] || fail "$what: '$got', not '$expected'"
    echo "$what: $got"
done
