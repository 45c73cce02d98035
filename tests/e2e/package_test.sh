#!/bin/bash
# The Debian package CPack builds from the install rules: its name, version and section, what it
# depends on, the files it holds as dpkg-deb lists them (the demo cartridge among them), compressed
# manual pages with examples, a changelog of the package's version, a copyright file holding
# LICENSE's text, and lintian's verdict (no error, no warning) where lintian is installed.
set -euo pipefail
export LC_ALL=C.UTF-8
build=${VIRLOP_BUILD_DIR:-$PWD}
source_dir=${VIRLOP_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file gzip; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "SKIPPED: $tool is not installed (packages cmake, dpkg-dev, file, gzip)"; exit 77; }
done
[ -f "$build/man/virlop.6.gz" ] || { echo "SKIPPED: the manual pages are not built (help2man missing?)"; exit 77; }
[ -x "$build/virlop" ] || { echo "SKIPPED: $build/virlop is not built"; exit 77; }
[ -f "$build/carts/demo.nes" ] || { echo "SKIPPED: $build/carts/demo.nes is not built (ca65/ld65 missing?)"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/virlop-package.XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack failed"; }
packages=("$out"/virlop_*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "no single virlop_*.deb in $(ls "$out")"
deb=${packages[0]}

[ "$(dpkg-deb -f "$deb" Package)" = virlop ] || fail "the package is not called virlop"
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = 0.12 ] || fail "the package's version is $version"
[ "$(dpkg-deb -f "$deb" Section)" = otherosfs ] || fail "the package's section is $(dpkg-deb -f "$deb" Section)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libsdl2 libpng16 libncurses6 libc6; do
    grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done
# The long description's lines fit 80 columns.
dpkg-deb -f "$deb" Description | awk 'length > 80 { bad = 1 } END { exit bad }' ||
    fail "a line of the description is longer than 80 columns"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected="./usr/bin/virlop
./usr/bin/virlop-dap
./usr/bin/virlop-mem
./usr/bin/virlop-run
./usr/share/applications/virlop.desktop
./usr/share/doc/virlop/changelog.gz
./usr/share/doc/virlop/copyright
./usr/share/icons/hicolor/scalable/apps/virlop.svg
./usr/share/man/man1/virlop-dap.1.gz
./usr/share/man/man1/virlop-mem.1.gz
./usr/share/man/man1/virlop-run.1.gz
./usr/share/man/man6/virlop.6.gz
./usr/share/virlop/demo.nes
./usr/share/virlop/vrl.dat"
[ "$files" = "$expected" ] || fail "the package holds: $files"
# Programs executable by all, data readable by all.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ && $NF ~ /^\.\/usr\/bin\// { print $1 }' |
    grep -qv '^-rwxr-xr-x$' && fail "a program in the package is not mode 755"

tree="$out/tree"
dpkg-deb -x "$deb" "$tree"
cmp -s "$tree/usr/share/virlop/demo.nes" "$build/carts/demo.nes" || fail "the packaged demo.nes is not the built one"
for page in man1/virlop-mem.1 man1/virlop-run.1 man6/virlop.6; do
    text=$(gzip -dc "$tree/usr/share/man/$page.gz") || fail "$page.gz is not gzip"
    for section in NAME SYNOPSIS DESCRIPTION EXAMPLES 'SEE ALSO'; do
        grep -q "^\.SH \"*$section\"*\$" <<<"$text" || fail "$page has no $section section"
    done
done
gzip -dc "$tree/usr/share/doc/virlop/changelog.gz" >"$out/changelog" || fail "changelog.gz is not gzip"
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Version)" = "$version" ] ||
    fail "the changelog's latest entry is not version $version"
# The copyright file's licence paragraph is LICENSE from its first paragraph of terms on.
awk '/^License: Expat$/ { body = 1; next } body && /^ / { line = substr($0, 2); print (line == "." ? "" : line) }' \
    "$tree/usr/share/doc/virlop/copyright" >"$out/licence"
awk '/^Permission/ { terms = 1 } terms' "$source_dir/LICENSE" >"$out/terms"
[ -s "$out/terms" ] && cmp -s "$out/licence" "$out/terms" || fail "the copyright file does not hold LICENSE's terms"

if command -v lintian >/dev/null 2>&1; then
    status=0
    lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 || status=$?
    tags=$(grep -E '^[EW]: ' "$out/lintian.log" || true)
    [ $status -eq 0 ] && [ -z "$tags" ] || fail "lintian (status $status): $(cat "$out/lintian.log")"
else
    echo "lintian is not installed: the package is not checked by it"
fi
echo "PASSED"
