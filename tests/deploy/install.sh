#!/usr/bin/env bash
# cmake --install puts the executable, manual page and units in place, honouring DESTDIR and prefix.
. "$(dirname "$0")/common.sh"

DESTDIR="$scratch/dest" cmake --install "$build" --prefix /usr >/dev/null
expectfile "$scratch/dest/usr/sbin/Morvalen" 755
expectfile "$scratch/dest/usr/share/man/man8/Morvalen.8" 644
expectfile "$scratch/dest/usr/lib/systemd/system/morvalen.service" 644
expectfile "$scratch/dest/usr/lib/systemd/system/morvalen.socket" 644
grep -qxF "ExecStart=/usr/sbin/Morvalen" "$scratch/dest/usr/lib/systemd/system/morvalen.service" ||
    fail "the unit does not start /usr/sbin/Morvalen"
# The request log journal's bound, a drop-in in lib/systemd/journald@morvalen.conf.d under the
# prefix (journald reads it there for /usr and /usr/local), and the unit drop-ins beside the unit.
bound=lib/systemd/journald@morvalen.conf.d/50-morvalen.conf
expectfile "$scratch/dest/usr/$bound" 644
grep -qx 'SystemMaxUse=[0-9]*[KMG]' "$scratch/dest/usr/$bound" || fail "the journal's drop-in bounds nothing"
for unit in systemd-journald@morvalen.service systemd-journald@morvalen.socket systemd-journald-varlink@morvalen.socket; do
    expectfile "$scratch/dest/usr/lib/systemd/system/$unit.d/50-morvalen.conf" 644
done
[ "$(find "$scratch/dest" -type f | wc -l)" = 8 ] || fail "unexpected files: $(find "$scratch/dest" -type f)"

cmake --install "$build" --prefix "$scratch/opt" >/dev/null
expectfile "$scratch/opt/sbin/Morvalen" 755
expectfile "$scratch/opt/share/man/man8/Morvalen.8" 644
grep -qxF "ExecStart=$scratch/opt/sbin/Morvalen" "$scratch/opt/lib/systemd/system/morvalen.service" ||
    fail "the unit does not follow the install prefix"
expectfile "$scratch/opt/$bound" 644
expectfile "$scratch/opt/lib/systemd/system/morvalen.socket" 644

# Installed as root from a user's build, an install leaves nothing of root's in the build tree.
# Only root can install as another user, so only root checks this, on a build of this source that
# an unprivileged user makes and owns.
# It builds this machine's own executable, the same whatever the build checked here is for: a
# cross build leaves it to this machine's.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    notchecked "an install as root from a user's build: the same on every architecture, checked by this machine's own build"
elif [ "$(id -u)" -eq 0 ]; then
    user=nobody
    source=$(cd "$(dirname "$0")/../.." && pwd)
    chmod 755 "$scratch"
    mkdir "$scratch/home"
    chown "$user:" "$scratch/home"
    as_user() { runuser -u "$user" -- env HOME="$scratch/home" TMPDIR="$scratch/home" "$@"; }
    # The source may sit where the user cannot read it (root's home); the user gets a copy.
    tar -C "$source" --exclude=./build --exclude=./.git -c . | as_user tar -x -C "$scratch/home" ||
        fail "could not copy the source for $user"
    as_user cmake -S "$scratch/home" -B "$scratch/home/build" -DMORVALEN_TESTS=OFF >"$scratch/log" 2>&1 &&
        as_user cmake --build "$scratch/home/build" --target Morvalen -j "$(nproc)" >>"$scratch/log" 2>&1 ||
        fail "$user could not build: $(tail -20 "$scratch/log")"
    cmake --install "$scratch/home/build" --prefix "$scratch/asroot" >/dev/null || fail "install as root failed"
    # Its manifest too is the user's (sudo cmake --install leaves no root-owned file in a clone).
    strays=$(find "$scratch/home/build" -user root)
    [ -z "$strays" ] || fail "the install as root left root-owned files in the build tree: $strays"
    as_user cmake --install "$scratch/home/build" --prefix "$scratch/home/opt" >"$scratch/log" 2>&1 ||
        fail "install as $user after an install as root failed: $(cat "$scratch/log")"
    expectfile "$scratch/home/opt/sbin/Morvalen" 755
    grep -qxF "ExecStart=$scratch/home/opt/sbin/Morvalen" "$scratch/home/opt/lib/systemd/system/morvalen.service" ||
        fail "the unit of the install as $user does not follow its prefix"
    grep -qx "$scratch/home/opt/lib/systemd/system/morvalen.service" "$scratch/home/build/install_manifest.txt" ||
        fail "the install manifest does not list the unit: $(cat "$scratch/home/build/install_manifest.txt")"
fi
echo "install: ok"
