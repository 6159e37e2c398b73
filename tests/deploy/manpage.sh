#!/usr/bin/env bash
# The manual page passes both of Debian's formatters without a warning, groff (which man uses) and
# mandoc's linter, and has the sections an admin looks for.
. "$(dirname "$0")/common.sh"
page="$(dirname "$0")/../../man/Morvalen.8"

LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/out" 2>"$scratch/err" || fail "man failed: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "man warns: $(cat "$scratch/err")"
groff -ww -man -z "$page" 2>"$scratch/err" || fail "groff failed: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "groff -ww warns: $(cat "$scratch/err")"
if command -v mandoc >/dev/null; then
    # Every level down to style; its exit status is not 0 even for style alone.
    mandoc -Tlint "$page" >"$scratch/err" 2>&1 || fail "mandoc -Tlint: $(cat "$scratch/err")"
    [ ! -s "$scratch/err" ] || fail "mandoc -Tlint: $(cat "$scratch/err")"
else
    notchecked "mandoc -Tlint: mandoc is not installed (Debian package mandoc, scripts/install-deps test)"
fi
for section in NAME SYNOPSIS DESCRIPTION "REQUEST LOG" "EXIT STATUS" SIGNALS "REFUSED SOURCES" ENVIRONMENT FILES \
    EXAMPLES STANDARDS CAVEATS "SEE ALSO"; do
    grep -qx "$section" "$scratch/out" || fail "no section $section"
done
# The body's indentation, as this groff sets it (7 columns up to groff 1.23, 5 from 1.24): the
# NAME line's, which every section's text then shares.
indent=$(sed -n '/^NAME$/{n;s/^\( *\)[^ ].*/\1/p;q}' "$scratch/out")
[ -n "$indent" ] || fail "the NAME section's line is not indented: $(sed -n '/^NAME$/{n;p;q}' "$scratch/out")"
grep -q "^${indent}Morvalen \[port\]\$" "$scratch/out" || fail "synopsis is not 'Morvalen [port]'"
grep -q 'rdate -p -u -o 3737 127.0.0.1' "$scratch/out" || fail "no rdate example"
grep -q 'systemctl daemon-reload' "$scratch/out" || fail "no daemon-reload before enabling the unit"
grep -q 'journalctl --namespace=morvalen' "$scratch/out" || fail "no journalctl --namespace=morvalen for the request log"

# Every fatal message the server can print is in EXIT STATUS, as the server prints it: each
# format of the sources, its conversions standing for any text. The transport is always "udp",
# and the listen message belongs to stream transports, which the server never asks for.
source=$(dirname "$0")/../..
sed -n 's/.*errexit("\(.*\)\\n".*/\1/p' "$source"/server/*.cpp "$source"/passive/*.cpp |
    grep -v "^can't listen on " >"$scratch/messages"
[ "$(wc -l <"$scratch/messages")" -ge 8 ] || fail "found only these fatal messages in the sources: $(cat "$scratch/messages")"
sed -n '/^EXIT STATUS$/,/^SIGNALS$/p' "$scratch/out" >"$scratch/exit"
while IFS= read -r format; do
    format=${format//\\\"/\"}
    [ "$format" != "can't get \"%s\" protocol entry" ] || format="can't get \"udp\" protocol entry"
    pattern=$(printf '%s' "$format" | sed 's/[][\.*^$]/\\&/g; s/%s/.*/g; s/%d/.*/g')
    grep -q "^$indent$pattern\$" "$scratch/exit" || fail "EXIT STATUS does not give the message: $format"
done <"$scratch/messages"
echo "manpage: ok"
