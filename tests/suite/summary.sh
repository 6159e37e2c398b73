#!/usr/bin/env bash
# The closing summary of a CTest run (tests/notchecked.cmake) says what that run ran: CTest itself
# runs three stand-in tests (one of them skipped, with its reason) with the build's own
# CTestCustom.cmake, its paths moved to a scratch folder of the build tree, listed (-N), filtered
# (-R) and whole. A listing or a filtered run must never say that every test ran whole.
# Usage: summary.sh BUILDDIR
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
checkstart suite.summary
build=$(cd "$1" && pwd)
mkdir -p "$build/tests/scratch"
makescratch "$build/tests/scratch/summary"

custom=$(cat "$build/CTestCustom.cmake")
[[ "$custom" == *"$build/"* ]] || fail "$build/CTestCustom.cmake names no path of the build: $custom"
printf '%s\n' "${custom//"$build"/"$scratch"}" >"$scratch/CTestCustom.cmake"
mkdir -p "$scratch/tests"
printf '#!/bin/sh\nprintf "skipped\\tc: no reason but the test'"'"'s\\n" >>"%s"\nexit 77\n' \
    "$scratch/tests/notchecked.log" >"$scratch/skip"
chmod +x "$scratch/skip"
cat >"$scratch/CTestTestfile.cmake" <<CASES
add_test(a true)
add_test(b true)
add_test(c "$scratch/skip")
set_tests_properties(c PROPERTIES SKIP_RETURN_CODE 77)
CASES

# CTest's arguments, a line the summary must hold, and its last line.
ran1="This run ran 1 of the 3 tests: 2 left out, not checked."
ran2="This run ran 2 of the 3 tests: 1 left out, not checked."
cases=(
    "-N|No test ran on this run: nothing was checked.|No test ran on this run: nothing was checked."
    "-R ^a\$|$ran1|Every test that ran, ran whole."
    "-R ^[ac]\$|$ran2|Every other test that ran, ran whole."
    "-R ^c\$|  c: no reason but the test's|Every other test that ran, ran whole."
    "|  c: no reason but the test's|Every other test ran whole."
)
for c in "${cases[@]}"; do
    IFS='|' read -r args holds last <<<"$c"
    # shellcheck disable=SC2086 # no argument, or an option and its value
    out=$(ctest --test-dir "$scratch" $args 2>&1) || fail "ctest $args: $out"
    grep -qxF -- "$holds" <<<"$out" || fail "ctest $args: no line '$holds' in: $out"
    [ "$(tail -1 <<<"$out")" = "$last" ] || fail "ctest $args: ends '$(tail -1 <<<"$out")', not '$last'"
    if [ -n "$args" ] && grep -qi 'every test ran whole\|every other test ran whole' <<<"$out"; then
        fail "ctest $args claims every test ran whole: $out"
    fi
    echo "ctest $args: $last"
done
