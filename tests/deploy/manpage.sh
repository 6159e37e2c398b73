#!/usr/bin/env bash
# The manual page renders without a warning and has the sections an admin looks for.
. "$(dirname "$0")/common.sh"
page="$(dirname "$0")/../../man/Morvalen.8"

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/out" 2>"$scratch/err" || fail "man failed: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "man warns: $(cat "$scratch/err")"
for section in NAME SYNOPSIS DESCRIPTION "REQUEST LOG" "EXIT STATUS" "REFUSED SOURCES" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$scratch/out" || fail "no section $section"
done
grep -q '^       Morvalen \[port\]$' "$scratch/out" || fail "synopsis is not 'Morvalen [port]'"
grep -q 'rdate -p -u -o 3737 127.0.0.1' "$scratch/out" || fail "no rdate example"
echo "manpage: ok"
