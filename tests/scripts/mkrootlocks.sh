#!/usr/bin/env bash
# scripts/mkroot's locks, with runs at once on a cache of the test's own and without the mirror:
# the archive's date is given, and mmdebstrap is a stub on PATH that makes a marker of its own in
# the tree, waits until the case lets the builds go on, and fails when anybody else touched that
# tree meanwhile. Each case starts its runs in turn, each once the one before is where the case
# wants it (building, waiting for a build, or ended), lets the builds go on, then checks every
# run's status, the number of builds, the root each run handed out, and the roots left in the
# cache. Usage: mkrootlocks.sh MKROOT. Needs root, as mkroot does; ends with status 77 otherwise,
# which CTest reports as skipped.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
checkstart scripts.mkrootlocks
mkroot=$1

skip() {
    echo "not checked: $1"
    [ -z "${MORVALEN_NOTCHECKED:-}" ] || printf 'skipped\tscripts.mkrootlocks: %s\n' "$1" >>"$MORVALEN_NOTCHECKED"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root, as scripts/mkroot does"
unshare --mount --propagation private true 2>/dev/null ||
    skip "a mount namespace of its own, which scripts/mkroot builds in, is refused here"

makescratch
# The runs of the case under way that have not been waited for: only those are ever signalled.
runpid=()
# Where the check failed, what each run said.
cleanup() {
    local p f
    for p in "${runpid[@]}"; do
        stopchild "$p"
    done
    # shellcheck disable=SC2154 # checkstatus: the library's, for its clean-ups
    [ "$checkstatus" = 1 ] || return 0
    for f in "$scratch"/run*.err; do
        [ ! -s "$f" ] || { echo "--- $(basename "$f"):" >&2; cat "$f" >&2; }
    done
}
atexit cleanup

mkdir "$scratch/bin"
cat >"$scratch/bin/mmdebstrap" <<'STUB'
#!/bin/bash
# mmdebstrap [OPTION...] SUITE TARGET MIRROR, as mkroot calls it.
target=${*: -2:1}
echo "$target" >>"$STUB/builds"
mkdir -p "$target"
echo $$ >"$target/builder"
# At least half a second, so that builds at once overlap; then until the case says go.
sleep 0.5
for _ in $(seq 3000); do
    [ ! -e "$STUB/go" ] || break
    sleep 0.01
done
if [ -e "$STUB/fail" ]; then
    rm -f "$STUB/fail"
    echo "stub: failing this build, as the case asks" >&2
    exit 25
fi
[ "$(cat "$target/builder" 2>/dev/null)" = $$ ] || { echo "stub: $target changed under the build" >&2; exit 25; }
mkdir "$target/etc"
STUB
chmod 755 "$scratch/bin/mmdebstrap"

export STUB=$scratch PATH="$scratch/bin:$PATH"
cache=$scratch/cache
dates=(20250101 20250201 20250301)

# Starts a run for the date D$1 in the background, as run number $2.
startrun() { # date-index number
    MORVALEN_ROOTS=$cache MORVALEN_MKROOT_ARCHIVE=${dates[$1]} "$mkroot" pristine \
        >"$scratch/run$2.out" 2>"$scratch/run$2.err" &
    runpid[$2]=$!
}
# Waits (at most 10 s) until run $1 is where the case wants it; a run that goes elsewhere (as one
# that does not wait for another's build) is left to the checks that follow.
reach() { # number state builds-before
    local _
    for _ in $(seq 1000); do
        case "$2" in
            building) [ "$(buildcount)" -gt "$3" ] && return 0 ;;
            waiting) grep -q "waiting for another run's build" "$scratch/run$1.err" && return 0 ;;
            ended) kill -0 "${runpid[$1]}" 2>/dev/null || return 0 ;;
        esac
        kill -0 "${runpid[$1]}" 2>/dev/null || return 0
        sleep 0.01
    done
}
buildcount() { if [ -e "$scratch/builds" ]; then wc -l <"$scratch/builds"; else echo 0; fi; }
rootof() { ls -d "$cache"/pristine-bookworm-*-"${dates[$1]}" 2>/dev/null; }

# What the cache holds first (D: a complete root of that date; :old, last handed out 3 days ago;
# :held, under a shared lock), whether the first build fails, the runs (D:where it must be before
# the next starts), and what must follow: each run's status, the builds, the roots in the cache
# and those gone from it.
cases=(
    "two runs, the second while the first builds||no|1:building 1:waiting|0 0|1|1|"
    "a build that fails, with two runs waiting for it||yes|1:building 1:waiting 1:waiting|1 0 0|2|1|"
    "a run that finds its root while another run builds|1|no|2:building 1:ended|0 0|1|1 2|"
    "superseded roots, one of them held|0:old 1:old:held|no|2:building|0|1|1 2|0"
)
for c in "${cases[@]}"; do
    IFS='|' read -r what prepared failfirst runs statuses builds present absent <<<"$c"
    rm -rf "$cache" "$scratch"/run* "$scratch/builds" "$scratch/go" "$scratch/fail"
    mkdir "$cache"
    holder=""
    touch "$scratch/go"
    runpid=()
    for p in $prepared; do
        IFS=: read -r d old held <<<"$p:"
        MORVALEN_ROOTS=$cache MORVALEN_MKROOT_ARCHIVE=${dates[$d]} "$mkroot" pristine >/dev/null 2>"$scratch/run-prepare.err" ||
            fail "$what: preparing the root of ${dates[$d]}"
        [ -z "$old" ] || touch -d '3 days ago' "$(rootof "$d").used"
        if [ "$held" = held ] || [ "$old" = held ]; then
            # Held by this shell itself, as a user of the root holds it.
            exec {holder}<"$(rootof "$d")"
            flock -s "$holder"
        fi
    done
    rm -f "$scratch/go" "$scratch/builds"
    [ "$failfirst" = no ] || touch "$scratch/fail"
    n=0
    for r in $runs; do
        startrun "${r%%:*}" "$n"
        reach "$n" "${r#*:}" 0
        n=$((n + 1))
    done
    touch "$scratch/go"
    got=""
    for ((i = 0; i < n; i++)); do
        status=0
        wait "${runpid[$i]}" || status=$?
        runpid[i]=""
        got+="${got:+ }$status"
    done
    [ -z "$holder" ] || exec {holder}<&-
    [ "$got" = "$statuses" ] || fail "$what: the runs ended with statuses $got, not $statuses"
    made=$(buildcount)
    [ "$made" = "$builds" ] || fail "$what: $made builds, not $builds"
    i=0
    for r in $runs; do
        if [ "$(cut -d' ' -f$((i + 1)) <<<"$got")" = 0 ]; then
            root=$(tail -1 "$scratch/run$i.out")
            [ "$root" = "$(rootof "${r%%:*}")" ] && [ -f "$root/.complete" ] && [ -d "$root/etc" ] ||
                fail "$what: run $i handed out '$root', not a complete root of ${dates[${r%%:*}]}"
        fi
        i=$((i + 1))
    done
    for d in $present; do
        [ -n "$(rootof "$d")" ] || fail "$what: the root of ${dates[$d]} is gone"
    done
    for d in $absent; do
        [ -z "$(rootof "$d")" ] || fail "$what: the root of ${dates[$d]} is still there"
    done
    left=$(ls -d "$cache"/*.partial "$cache"/*.removing.* 2>/dev/null || true)
    [ -z "$left" ] || fail "$what: left in the cache: $left"
    echo "$what: statuses $got, $made builds"
done
