#!/bin/bash
# The real program in a real window: the banner on the text screen, the error exit's text left in
# the terminal, and with a cartridge the graphics screen's captions and divider, a picture by F12
# and the end by q.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_start

# --- The banner, then a cartridge that is not there: the error exit.
banner="$E2E_TMP/banner"
e2e_run_dir "$banner"
e2e_start_virlop "$banner" absent.nes

# The third line comes after two one-second waits and stays for one more; keep looking until a
# picture holds all three.
expected=("VIRLOP 0.12" "Loading required files." "Loading opcodes into memory.")
shown=0
for ((attempt = 0; attempt < 100 && shown == 0; attempt++)); do
    kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || break
    e2e_capture banner 0 $E2E_TEXT_TOP 640 48
    shown=1
    for row in 1 2 3; do
        [ "$(e2e_text_row banner $row)" = "$(e2e_text_ink "${expected[row - 1]}")" ] || shown=0
    done
done
[ $shown -eq 1 ] || e2e_fail "the banner's first three lines were never on the screen together"

e2e_wait_exit 30
[ "$E2E_STATUS" -eq 1 ] || e2e_fail "a missing cartridge ended with status $E2E_STATUS, not 1"
printf '%s\n' "Error 666, this is vrl!" \
    "If this was caused while choosing a rom to play, don't worry,be happy!." \
    "If this was caused by something else, please mail me!." "" "" \
    "VIRLOP 0.12 - report it on the project's issue tracker" >"$E2E_TMP/error_exit.expected"
diff -u "$E2E_TMP/error_exit.expected" "$E2E_TMP/banner.stdout" ||
    e2e_fail "the terminal does not show the error exit's six lines"
grep -q '^virlop: absent.nes: ' "$E2E_TMP/banner.stderr" || e2e_fail "no failure line on standard error"
[ ! -e "$banner/absent.nes" ] || e2e_fail "the missing cartridge was created"

# --- A cartridge: the graphics screen.
game="$E2E_TMP/game"
e2e_run_dir "$game"
e2e_loop_cartridge "$game/loop.nes"
e2e_start_virlop "$game" loop.nes
e2e_keys space  # ends the banner's waits early

# The divider is drawn last before the pattern tables, once the cartridge is loaded.
e2e_wait_divider "the dotted divider never appeared"

e2e_capture game
# $5555 begins with a 0 bit: the pixels at even x from 460 to 638, and only those.
wrong=$(awk '$2 == 407 && $1 >= 459 && ($3 == "555555") != ($1 % 2 == 0 && $1 >= 460) { print $1 }' \
    "$E2E_TMP/game.txt" | head -n 1)
[ -z "$wrong" ] || e2e_fail "divider pixel ($wrong, 407) is wrong"
# The captions in colour 12, seven pixels high from y 270 and 290; nothing of them between.
[ "$(e2e_count game FF5555 1 270 60 276)" -gt 10 ] || e2e_fail "no caption \"joypads\" at (1, 270)"
[ "$(e2e_count game FF5555 1 290 90 296)" -gt 10 ] || e2e_fail "no caption \"pattern tables\" at (1, 290)"
[ "$(e2e_count game FF5555 0 277 100 289)" -eq 0 ] || e2e_fail "caption colour outside the captions"
[ "$(e2e_count game FF5555 0 0 640 269)" -eq 0 ] || e2e_fail "caption colour above the captions"

# F12: a numbered picture of the screen in the current directory, said on standard error.
e2e_keys F12
for ((attempt = 0; attempt < 50; attempt++)); do
    [ -s "$game/virlop-0001.png" ] && break
    sleep 0.1
done
[ "$(identify -format '%wx%h' "$game/virlop-0001.png" 2>/dev/null)" = 640x480 ] ||
    e2e_fail "F12 left no 640x480 picture virlop-0001.png"
grep -q 'virlop-0001.png' "$E2E_TMP/game.stderr" || e2e_fail "F12 did not say the picture's name"

e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS, not 0"
[ "$(stat -c %s "$game/MEMORY.VRL")" -eq 65536 ] || e2e_fail "MEMORY.VRL does not hold 64 KiB"
[ ! -s "$E2E_TMP/game.stdout" ] || e2e_fail "the program ended in graphics mode but wrote to the terminal"
echo "PASSED"
