#!/usr/bin/env bash
# A server that ends at its first receive must fail the tests that stop and continue it, quickly
# and cleanly, and must never make them signal anything else. Checked the way such a fault would
# show: the batch and clock tests, with every server they start failing its first receive, run in
# PID and network namespaces of their own beside a canary process that must never be stopped (a
# signal sent to process -1 would stop it, and, outside such a namespace, every process there is).
# Usage: serverendsatonce.sh E2ETESTS FAULTSHIM. Needs root, for the namespaces, and the right to
# configure a network namespace's loopback; without them it ends with status 77, which CTest
# reports as skipped.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
checkstart suite.serverendsatonce
e2e=$1 faultshim=$2
makescratch

# Brings loopback up in the network namespace it runs in; on failure says why, on stderr.
loopbackup='
import fcntl, socket, struct, sys
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    flags = struct.unpack("16sH22s", fcntl.ioctl(s, 0x8913, struct.pack("16sH22s", b"lo", 0, b"")))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH22s", b"lo", flags | 1, b""))
except OSError as e:
    sys.exit(e.strerror)'

skip() {
    echo "not checked: $1"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'skipped\tsuite.serverendsatonce: %s\n' "$1" >>"$MORVALEN_NOTCHECKED"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root, for PID and network namespaces of its own"
unshare --pid --net --fork --mount-proc true 2>/dev/null ||
    skip "PID and network namespaces of its own are refused here"
# Root in a container may make a network namespace yet not configure it (no CAP_NET_ADMIN).
if ! why=$(unshare --net python3 -c "$loopbackup" 2>&1); then
    skip "can't bring loopback up in a network namespace of its own: $why"
fi

# Runs as PID 1 of the new namespace, which a signal to -1 never reaches: it watches the canary
# with builtins only, so that nothing it needs can be stopped. The servers inherit the fault from
# the test binary's environment; the test binary has no receive of its own to fail.
cat >"$scratch/inside" <<'INSIDE'
set -u
e2e=$1 faultshim=$2 out=$3
if ! why=$(python3 -c "$loopbackup" 2>&1); then
    echo "loopback stays down: $why"
    exit 2
fi
mkfifo "$out.tick"
exec 3<>"$out.tick"
sleep 600 &
canary=$!
LD_PRELOAD=$faultshim FAULTSHIM_RECVAFTER=0 ASAN_OPTIONS=verify_asan_link_order=0 \
    "$e2e" --gtest_filter='Batches.*:Clock.*' >"$out" 2>&1 </dev/null &
tests=$!
stopped=no
deadline=$((SECONDS + 90))
while :; do
    read -r stat </proc/$canary/stat
    state=${stat##*) }
    [ "${state%% *}" != T ] || stopped=yes
    kill -0 $tests 2>/dev/null || break
    if [ $SECONDS -ge $deadline ]; then
        echo "the tests did not end within 90 s"
        kill -KILL $tests
        break
    fi
    read -r -t 0.005 -u 3 || true
done
wait $tests
status=$?
read -r stat </proc/$canary/stat
state=${stat##*) }
[ "${state%% *}" != T ] || stopped=yes
kill -KILL $canary
echo "status=$status stopped=$stopped"
INSIDE

started=$SECONDS
result=$(loopbackup=$loopbackup timeout 120 unshare --pid --net --fork --mount-proc --kill-child \
    bash "$scratch/inside" "$e2e" "$faultshim" "$scratch/out") || true
took=$((SECONDS - started))
# shellcheck disable=SC2154 # checkstatus: the library's, for its clean-ups
atexit '[ "$checkstatus" != 1 ] || { echo "--- the tests'"'"' output:"; cat "$scratch/out"; } >&2'
# What the inside said it saw, and nothing it did not.
[[ "$result" != "loopback stays down"* ]] || fail "$result (in the namespaces the tests were to run in)"
[[ "$result" == *" stopped="* ]] || fail "the check ended before the tests did (${result:-no word from it})"
[ "${result##*stopped=}" = no ] || fail "a process beside the tests was stopped ($result)"
[[ "$result" == *"status=1 "* ]] || fail "the tests did not end with status 1 ($result)"
grep -q '^\[  PASSED  \] 0 tests\.' "$scratch/out" || fail "a test passed against a server that ended at once"
failed=$(grep -c '^\[  FAILED  \] [A-Za-z0-9]*\.[A-Za-z0-9]* ' "$scratch/out" || true)
[ "$failed" -ge 5 ] || fail "only $failed tests failed"
# Natively the server has ended before a test first signals it, and the test says so. Under an
# emulator it may still be starting then: it is stopped and let go on, ends at its receive, and
# the test fails on the missing replies instead. Either way nothing but the server is signalled.
said=$(grep -c "the server: it has ended\|the server: it is not running\|server ended before serving" "$scratch/out" || true)
if grep -q "refused to send signal" "$scratch/out"; then
    fail "a helper was asked to signal a process that is not the test's"
fi
echo "serverendsatonce: ok ($failed tests failed in ${took} s, $said failures saying the server had ended; nothing beside them stopped)"
