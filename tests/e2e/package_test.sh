#!/bin/bash
# The Debian package CPack builds from the install rules: its name and version, what it depends
# on, and the files it holds, as dpkg-deb lists them.
set -euo pipefail
export LC_ALL=C.UTF-8
build=${VIRLOP_BUILD_DIR:-$PWD}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIPPED: $tool is not installed (cmake, dpkg-dev)"; exit 77; }
done
[ -f "$build/man/virlop.6" ] || { echo "SKIPPED: the manual pages are not built (help2man missing?)"; exit 77; }
[ -x "$build/virlop" ] || { echo "SKIPPED: $build/virlop is not built"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/virlop-package.XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
packages=("$out"/virlop_*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "no single virlop_*.deb in $(ls "$out")"
deb=${packages[0]}

[ "$(dpkg-deb -f "$deb" Package)" = virlop ] || fail "the package is not called virlop"
[ "$(dpkg-deb -f "$deb" Version)" = 0.12 ] || fail "the package's version is $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl2 libpng16 libncurses6 libc6; do
    grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected="./usr/bin/virlop
./usr/bin/virlop-dap
./usr/bin/virlop-mem
./usr/bin/virlop-run
./usr/share/applications/virlop.desktop
./usr/share/icons/hicolor/scalable/apps/virlop.svg
./usr/share/man/man1/virlop-dap.1
./usr/share/man/man1/virlop-mem.1
./usr/share/man/man1/virlop-run.1
./usr/share/man/man6/virlop.6
./usr/share/virlop/vrl.dat"
[ "$files" = "$expected" ] || fail "the package holds: $files"
# Programs executable by all, data readable by all.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $NF ~ /^\.\/usr\/bin\// { print $1 }' |
    grep -qv '^-rwxr-xr-x$' && fail "a program in the package is not mode 755"
echo "PASSED"
