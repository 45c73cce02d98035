#!/bin/bash
# The installed programs, from a staging prefix: what cmake --install puts where, virlop-run in an
# empty directory with the installed font playing the installed demo cartridge, and virlop under Xvfb started in a directory without
# vrl.dat, working in the user's own directory that it makes (HOME pointed at a temporary folder),
# a relative cartridge path counting from where it was started.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset XDG_DATA_HOME

[ -f "$E2E_BUILD/man/virlop.6.gz" ] || e2e_skip "the manual pages are not built (help2man missing?)"
[ -f "$E2E_BUILD/carts/demo.nes" ] || e2e_skip "$E2E_BUILD/carts/demo.nes is not built (ca65/ld65 missing?)"
e2e_start

stage="$E2E_TMP/stage"
cmake --install "$E2E_BUILD" --prefix "$stage" >"$E2E_TMP/install.stdout" 2>"$E2E_TMP/install.stderr" ||
    e2e_fail "cmake --install failed"
expected="bin/virlop
bin/virlop-dap
bin/virlop-mem
bin/virlop-run
share/applications/virlop.desktop
share/doc/virlop/changelog.gz
share/doc/virlop/copyright
share/icons/hicolor/scalable/apps/virlop.svg
share/man/man1/virlop-dap.1.gz
share/man/man1/virlop-mem.1.gz
share/man/man1/virlop-run.1.gz
share/man/man6/virlop.6.gz
share/virlop/demo.nes
share/virlop/vrl.dat"
installed=$(cd "$stage" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || e2e_fail "the install holds: $installed"
cmp -s "$stage/share/virlop/vrl.dat" "$E2E_BUILD/share/virlop/vrl.dat" || e2e_fail "the installed vrl.dat differs"
page() { gzip -dc "$stage/share/man/$1.gz"; }
page man6/virlop.6 | grep -q '^\.TH VIRLOP "6"' || e2e_fail "virlop.6 is no section 6 page"
page man1/virlop-run.1 | grep -q '^\.TH VIRLOP-RUN "1"' || e2e_fail "virlop-run.1 is no section 1 page"
page man1/virlop-mem.1 | grep -q '^\.TH VIRLOP-MEM "1"' || e2e_fail "virlop-mem.1 is no section 1 page"
page man1/virlop-dap.1 | grep -q '^\.TH VIRLOP-DAP "1"' || e2e_fail "virlop-dap.1 is no section 1 page"
page man6/virlop.6 | grep -q 'F9' || e2e_fail "virlop.6 does not list the keys"
# The examples name the installed demo cartridge.
page man6/virlop.6 | grep -q 'share/virlop/demo\.nes' || e2e_fail "virlop.6's examples do not name the demo cartridge"
grep -qx 'Exec=virlop %f' "$stage/share/applications/virlop.desktop" || e2e_fail "the desktop entry does not start virlop"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$stage/share/applications/virlop.desktop" || e2e_fail "the desktop entry is not valid"
fi
[ "$("$stage/bin/virlop" --version)" = "VIRLOP 0.12" ] || e2e_fail "the installed virlop --version is wrong"

# --- virlop-run in an empty directory: the installed font, copied into its run directory, and the
# installed demo cartridge, which draws a picture (the screen's hash changes as it runs).
empty="$E2E_TMP/empty-runner"
mkdir -p "$empty"
cmp -s "$stage/share/virlop/demo.nes" "$E2E_BUILD/carts/demo.nes" || e2e_fail "the installed demo.nes differs"
hashes=()
for frames in 2 30; do
    (cd "$empty" && HOME="$E2E_TMP/runner-home" timeout 60 "$stage/bin/virlop-run" $(e2e_frames $frames) --hash \
        "$stage/share/virlop/demo.nes") >"$E2E_TMP/runner.stdout" 2>"$E2E_TMP/runner.stderr" ||
        e2e_fail "the installed virlop-run failed on the installed demo"
    hashes+=("$(cat "$E2E_TMP/runner.stdout")")
done
[ -n "${hashes[0]}" ] && [ "${hashes[0]}" != "${hashes[1]}" ] ||
    e2e_fail "the installed demo's screen did not change from frame 2 to 30: ${hashes[*]}"
cmp -s "$empty/virlop-run.d/vrl.dat" "$stage/share/virlop/vrl.dat" || e2e_fail "virlop-run did not take the installed font"
[ ! -e "$E2E_TMP/runner-home" ] || e2e_fail "virlop-run made a user directory"

# --- virlop in a directory without vrl.dat: the user's own directory, made with the font and "-".
home="$E2E_TMP/home"
user="$home/.local/share/virlop"
start="$E2E_TMP/start"
mkdir -p "$home" "$start"
e2e_loop_cartridge "$start/loop.nes"
E2E_VIRLOP="$stage/bin/virlop"
HOME="$home" e2e_start_virlop "$start" loop.nes
cmp -s "$user/vrl.dat" "$stage/share/virlop/vrl.dat" || e2e_fail "the user's directory has no copy of the font"
[ "$(cat "$user/virlop.cfg")" = "-" ] || e2e_fail "the user's virlop.cfg does not hold \"-\""
# virlop.cfg "-": after the banner (a key pressed to shorten it would stay queued and begin the
# answer) the program asks for the ROM directory.
ask=0
for ((attempt = 0; attempt < 100 && ask == 0; attempt++)); do
    e2e_capture ask 0 $E2E_TEXT_TOP 640 48
    [ "$(e2e_text_read ask 1)" = "$(printf '%-80s' "Welcome to VIRLOP 0.12")" ] && ask=1 || sleep 0.2
done
[ $ask -eq 1 ] || e2e_fail "the program did not ask for the ROM directory"
e2e_type "roms"
e2e_keys Return
# The cartridge named relative to the starting directory is loaded: the graphics screen appears.
e2e_wait_divider "the cartridge given as loop.nes was not loaded"
e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS"
[ "$(cat "$user/virlop.cfg")" = 'roms\' ] || e2e_fail "the answer was not stored in the user's virlop.cfg"
[ "$(stat -c %s "$user/MEMORY.VRL")" -eq 65536 ] || e2e_fail "no MEMORY.VRL in the user's directory"
[ "$(ls -A "$start")" = loop.nes ] || e2e_fail "the starting directory got files: $(ls -A "$start")"
echo "PASSED"
