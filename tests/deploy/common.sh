# Shared by the deployment checks: a scratch folder removed on exit, and failing with a reason.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expectfile() { # path, mode
    [ -f "$1" ] || fail "missing $1"
    [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), not $2"
}
