#!/usr/bin/env bash
# The executable of a hardened build (MORVALEN_HARDENING, the release and default presets) has
# what a Debian package's gets: Debian's own checker, hardening-check, passes on it. Control-flow
# protection needs the C library's start files to carry it too: where a program linked with
# -fcf-protection lacks it all the same (Debian 12's C library), that part is not checked.
. "$(dirname "$0")/common.sh"

exe="$build/Morvalen"
[ -x "$exe" ] || fail "no executable $exe"
command -v hardening-check >/dev/null ||
    fail "hardening-check is not installed (Debian package devscripts, scripts/install-deps test)"
options=()
if [ "${MORVALEN_CF_PROTECTION:-0}" = 1 ]; then
    printf 'int main() { return 0; }\n' >"$scratch/probe.cpp"
    "${CXX:?the compiler, from the test command}" -fcf-protection -O2 "$scratch/probe.cpp" -o "$scratch/probe" ||
        fail "$CXX -fcf-protection does not link a program"
    if ! readelf -n "$scratch/probe" | grep -qE '^\s+Properties: x86 feature: IBT, SHSTK'; then
        options+=(--nocfprotection)
        notchecked "control-flow protection: a program linked here with -fcf-protection lacks it (the C library's start files do not carry it)"
    fi
else
    options+=(--nocfprotection)
    notchecked "control-flow protection: $CXX has no -fcf-protection for this machine"
fi
if ! report=$(hardening-check "${options[@]}" "$exe" 2>&1); then
    echo "$report"
    fail "hardening-check fails on $exe"
fi
echo "$report"
