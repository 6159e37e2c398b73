#!/usr/bin/env bash
# The executable of a hardened build (MORVALEN_HARDENING, the release and default presets) has
# what a Debian package's gets: Debian's own checker, hardening-check, passes on it. Of the two
# control-flow protections it knows, x86's (-fcf-protection: IBT, SHSTK) and arm64's
# (-mbranch-protection=standard: BTI, PAC), only the machine's own is asked for, and only where a
# program linked with it here has it too: it needs the C library's start files to carry it as
# well (Debian 12's and 13's on amd64 do not), and where they do not, that part is not checked.
. "$(dirname "$0")/common.sh"

exe="$build/Morvalen"
[ -x "$exe" ] || fail "no executable $exe"
command -v hardening-check >/dev/null ||
    fail "hardening-check is not installed (Debian package devscripts, scripts/install-deps test)"
options=()
help=$(hardening-check --help 2>&1 || true)
printf 'int main() { return 0; }\n' >"$scratch/probe.cpp"
# One protection: the compiler's flag for it (set by the build where it has it), the property a
# linked program carries, hardening-check's option that leaves it out.
protection() { # name, has (0|1), flag, property, option
    [[ "$help" == *"$5"* ]] || return 0 # a checker that does not know it
    if [ "$2" != 1 ]; then
        options+=("$5") # not this machine's
        return 0
    fi
    "${CXX:?the compiler, from the test command}" "$3" -O2 "$scratch/probe.cpp" -o "$scratch/probe" ||
        fail "$CXX $3 does not link a program"
    if ! readelf -n "$scratch/probe" | grep -qE "^\s+Properties: .*$4"; then
        options+=("$5")
        notchecked "$1: a program linked here with $3 lacks it (the C library's start files do not carry it)"
    fi
}
protection "control-flow protection" "${MORVALEN_CF_PROTECTION:-0}" -fcf-protection "x86 feature: IBT, SHSTK" --nocfprotection
protection "branch protection" "${MORVALEN_BRANCH_PROTECTION:-0}" -mbranch-protection=standard "AArch64 feature: BTI, PAC" --nobranchprotection
if ! report=$(hardening-check "${options[@]}" "$exe" 2>&1); then
    echo "$report"
    fail "hardening-check fails on $exe"
fi
echo "$report"
