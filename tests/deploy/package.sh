#!/usr/bin/env bash
# scripts/package makes a .deb that lintian accepts, lands the executable, the compressed manual
# page, the unit and the documents where Debian puts them, carries the maintainer scripts that run
# the unit, and its executable serves a real client. (The package under a real systemd:
# tests/system/check; through Debian's own QA, from its Build-Depends alone: tests/debian/check.)
. "$(dirname "$0")/common.sh"
# A check that runs the suite where another step of the same run builds and checks this tree's
# package for this machine (CI's Debian checks, a release a step) says so, and the package is not
# built once more.
[ -z "${MORVALEN_PACKAGE_CHECKED:-}" ] || notrun "$MORVALEN_PACKAGE_CHECKED"

log="$scratch/package.log"
"$(dirname "$0")/../../scripts/package" --arch "$arch" "$build/package" >"$log" 2>&1 || fail "scripts/package: $(tail -20 "$log")"
deb=$(tail -1 "$log")
[ -f "$deb" ] || fail "scripts/package printed no .deb: $(tail -5 "$log")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morvalen ] || fail "package $(field Package)"
[ "$(field Section)" = net ] || fail "section $(field Section)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture), not $arch"
# What the README says it depends on, on every architecture: the C library and netbase, nothing
# else (no libgcc-s1 for the 64-bit arithmetic of 32-bit machines, say).
[[ "$(field Depends)" =~ ^libc6\ \(\>=\ [^\)]*\),\ netbase$ ]] || fail "depends on $(field Depends), not libc6 and netbase"
# A cross build as Debian's cross builds run: the cross and nocheck profiles, on this machine.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    buildinfo=${deb%.deb}.buildinfo
    grep -qx " DEB_BUILD_PROFILES=\"cross nocheck\"" "$buildinfo" ||
        fail "the cross build's profiles: $(grep DEB_BUILD_PROFILES "$buildinfo" || echo none), not cross nocheck"
    grep -qx "Build-Architecture: $(dpkg --print-architecture)" "$buildinfo" || fail "$(grep Build-Architecture "$buildinfo")"
fi
[ "$(field Description | head -1)" = "Time Protocol (RFC 868) server over UDP" ] || fail "description $(field Description)"

# Maintainer scripts from dh_installsystemd: enable and start, restart on upgrade, stop on remove.
dpkg-deb -e "$deb" "$scratch/control"
grep -q 'deb-systemd-helper .*enable' "$scratch/control/postinst" || fail "postinst enables nothing"
grep -q 'deb-systemd-invoke .*morvalen.service' "$scratch/control/postinst" || fail "postinst starts nothing"
grep -q 'deb-systemd-invoke stop .*morvalen.service' "$scratch/control/prerm" || fail "prerm stops nothing"
grep -q 'deb-systemd-helper purge' "$scratch/control/postrm" || fail "postrm purges nothing"
# No host-wide setting: the socket unit gives the service its send buffer.
! grep -q 'sysctl\|wmem_max' "$scratch/control/postinst" || fail "postinst changes a host-wide setting"

dpkg -x "$deb" "$scratch/root"
# The unit where this machine's debhelper manages units: /lib/systemd/system before 13.11.6
# (Debian 12), /usr/lib/systemd/system from then on (Debian 13 and later, where /lib is an
# aliased location); the lintian override for Debian 12's lintian comes with the former alone.
if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' debhelper)" lt 13.11.6; then
    unitdir=lib/systemd/system overrides=1
else
    unitdir=usr/lib/systemd/system overrides=0
fi
expectfile "$scratch/root/usr/sbin/Morvalen" 755
expectfile "$scratch/root/usr/share/man/man8/Morvalen.8.gz" 644
gzip -t "$scratch/root/usr/share/man/man8/Morvalen.8.gz" || fail "the manual page is no gzip file"
expectfile "$scratch/root/$unitdir/morvalen.service" 644
expectfile "$scratch/root/$unitdir/morvalen.socket" 644
# The bound on the request log's journal, a drop-in of journald's under /usr/lib (what an admin
# writes in /etc/systemd/journald@morvalen.conf cannot lift it), and the drop-ins that restart the
# namespace's journald and start the service with the namespace's sockets. No conffile: the one of
# earlier packages is removed on upgrade.
expectfile "$scratch/root/usr/lib/systemd/journald@morvalen.conf.d/50-morvalen.conf" 644
grep -qx 'SystemMaxUse=[0-9]*[KMG]' "$scratch/root/usr/lib/systemd/journald@morvalen.conf.d/50-morvalen.conf" ||
    fail "the journal's drop-in bounds nothing"
for unit in systemd-journald@morvalen.service systemd-journald@morvalen.socket systemd-journald-varlink@morvalen.socket; do
    expectfile "$scratch/root/$unitdir/$unit.d/50-morvalen.conf" 644
done
[ ! -s "$scratch/control/conffiles" ] || fail "conffiles: $(cat "$scratch/control/conffiles")"
# (debhelper writes the @ as \@)
grep -q 'dpkg-maintscript-helper rm_conffile /etc/systemd/journald\\\?@morvalen\.conf ' "$scratch/control/preinst" ||
    fail "the preinst does not remove the old conffile /etc/systemd/journald@morvalen.conf"
[ ! -e "$scratch/root/usr/lib/sysctl.d" ] || fail "the package ships sysctl.d: $(ls "$scratch/root/usr/lib/sysctl.d")"
expectfile "$scratch/root/usr/share/doc/morvalen/copyright" 644
expectfile "$scratch/root/usr/share/doc/morvalen/changelog.gz" 644
[ "$overrides" = 0 ] || expectfile "$scratch/root/usr/share/lintian/overrides/morvalen" 644
grep -qx 'License: ISC' "$scratch/root/usr/share/doc/morvalen/copyright" || fail "the copyright file names no ISC licence"
# The documents of an installed package: README.Debian and the deployment guide (dh_compress
# compresses those over 4 kB); the source tree's README and guides are not its.
expectfile "$scratch/root/usr/share/doc/morvalen/README.Debian" 644
docs=2
# shellcheck disable=SC2043 # a list of the documents, which holds one
for doc in deployment.md; do
    shipped="$scratch/root/usr/share/doc/morvalen/$doc"
    [ -f "$shipped" ] || shipped+=.gz
    expectfile "$shipped" 644
    docs=$((docs + 1))
done
# What a reader of the installed package is pointed to is in it: each file the manual's SEE ALSO
# names (a path, or a name in /usr/share/doc/morvalen/), and each link of the shipped guides (to a
# file beside them, or to a section of their own).
docdir="$scratch/root/usr/share/doc/morvalen"
shipped() { [ -e "$1" ] || [ -e "$1.gz" ]; }
named=$(zcat "$scratch/root/usr/share/man/man8/Morvalen.8.gz" | sed -n '/^\.SH "SEE ALSO"/,/^\.SH /s/^\.IR\? \([^ ]*\).*/\1/p')
[ -n "$named" ] || fail "the manual's SEE ALSO names no file of the package"
for name in $named; do
    case "$name" in
        /*) shipped "$scratch/root$name" || fail "the manual's SEE ALSO names $name, which the package does not install" ;;
        *) shipped "$docdir/$name" || fail "the manual's SEE ALSO names $name, which /usr/share/doc/morvalen/ does not hold" ;;
    esac
done
for doc in "$docdir"/*.md*; do
    links=$(zcat -f "$doc" | grep -o '\]([^)]*)' | sed 's/^](\(.*\))$/\1/' | grep -v '^#' || true)
    for link in $links; do
        shipped "$docdir/${link%%#*}" || fail "the shipped $(basename "$doc") links $link, which the package does not install"
    done
done
grep -qxF "ExecStart=/usr/sbin/Morvalen" "$scratch/root/$unitdir/morvalen.service" ||
    fail "the packaged unit does not start /usr/sbin/Morvalen"
[ "$(find "$scratch/root" -type f | wc -l)" = $((9 + overrides + docs)) ] || fail "unexpected files: $(find "$scratch/root" -type f)"

# lintian, pedantic: no tag at all, an overridden one aside.
TMPDIR="$scratch" lintian --pedantic -I "$deb" >"$scratch/lintian" 2>&1 || fail "lintian failed: $(cat "$scratch/lintian")"
grep -v '^running with root privileges is not recommended!$' "$scratch/lintian" >"$scratch/tags" || true
[ ! -s "$scratch/tags" ] || fail "lintian: $(cat "$scratch/tags")"

# The packaged executable answers rdate (under ${emulator:-no emulator}).
startserver "$scratch/root/usr/sbin/Morvalen"
needrdate
timeout 5 "$RDATE" -p -u -o "$port" 127.0.0.1 >"$scratch/rdate" || fail "rdate got no time: $(cat "$scratch/rdate" "$scratch/err")"
echo "package: ok ($(basename "$deb"), lintian --pedantic clean, rdate printed $(cat "$scratch/rdate")${emulator:+ from the executable under $emulator})"
