#!/bin/bash
# The keyboard at play in a real window: o stops the emulation in the debugger panel and every key
# then runs one instruction, filling the trace window; o lets it run again and a breakpoint dialled
# with b stops it at the cartridge's idle loop; s dumps the registers beside the cartridge; z and Up
# flip their joypad indicator pixels; q ends with status 0 and leaves the memory files behind.
#
# The cartridge (attributes.nes) sets up its picture and then spins in "JMP to itself" with the NMI
# off, so once it is there the registers stay put and the headless runner's trace of the same
# cartridge says what they hold; the title's frames per second tells running from stopped.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cart_source="$E2E_BUILD/carts/attributes.nes"
[ -f "$cart_source" ] || e2e_skip "$cart_source is not built (ca65/ld65 missing?)"
[ -x "$E2E_BUILD/virlop-run" ] || e2e_skip "$E2E_BUILD/virlop-run is not built"

e2e_start

# --- What the registers hold in the idle loop, by the headless runner.
"$E2E_BUILD/virlop-run" --dir "$E2E_TMP/runner" $(e2e_frames 3) --trace "$E2E_TMP/runner.trace" "$cart_source" \
    >"$E2E_TMP/runner.stdout" 2>"$E2E_TMP/runner.stderr" || e2e_fail "virlop-run failed on $cart_source"
last=$(tail -n 1 "$E2E_TMP/runner.trace")
read -r loop_address loop_opcode loop_low loop_high _ <<<"$last"
[ "$loop_opcode $loop_low $loop_high" = "4C ${loop_address:2:2} ${loop_address:0:2}" ] ||
    e2e_fail "the runner did not end in the cartridge's idle loop: $last"
register() { sed -n "s/.* $1:\([0-9A-F][0-9A-F]\) .*/\1/p" <<<"$last"; }
expected_dump="$(register A) $(register X) $(register Y) $(register P) $(register SP) ${loop_address:0:2} ${loop_address:2:2}"

# --- The cartridge in the window, from a directory of its own so that the dump lands there.
run="$E2E_TMP/keys"
e2e_run_dir "$run"
mkdir -p "$run/cart"
cp "$cart_source" "$run/cart/attributes.nes"
e2e_start_virlop "$run" "$run/cart/attributes.nes"
e2e_keys space  # ends the banner's waits early

e2e_wait_title running 30
e2e_capture start
[ "$(e2e_count start 5555FF 460 266 639 423)" -eq 0 ] || e2e_fail "the trace window is not empty at the start"
[ "$(e2e_pixel start 21 284)" = 000000 ] || e2e_fail "the A indicator at (21, 284) is not black at the start"
[ "$(e2e_pixel start 10 282)" = 000000 ] || e2e_fail "the Up indicator at (10, 282) is not black at the start"

# --- o: step mode. The panel shows the instruction just run and waits.
e2e_keys o
e2e_wait_title stopped 30
e2e_capture first 460 266 180 158
[ "$(e2e_count first 5555FF 460 409 639 423)" -gt 20 ] || e2e_fail "no opcode and register lines at (460, 409) after o"
[ "$(e2e_count first 5555FF 460 266 639 406)" -eq 0 ] || e2e_fail "history in the trace window after the first stop"

# Ten more stops: the ten history pairs from y 266 to 392 and the current pair at 409, all of the
# same JMP with the same registers, so each strip of 14 rows shows exactly what the current one does.
strip() {
    awk -v top="$2" '$2 >= top && $2 < top + 14 && $3 == "5555FF" { print $1, $2 - top }' "$E2E_TMP/$1.txt"
}
# One key at a time, each after the stop of the one before: a key that arrives while the panel is
# being drawn would be thrown away at the next stop.
for ((k = 1; k <= 10; k++)); do
    e2e_keys n
    top=$((392 - 14 * (k - 1)))
    for ((attempt = 0; attempt < 50; attempt++)); do
        e2e_capture step 460 $top 180 14
        [ "$(e2e_count step 5555FF 460 $top 639 $((top + 13)))" -gt 20 ] && break
        sleep 0.1
    done
    [ $attempt -lt 50 ] || e2e_fail "step $k did not push a pair to y $top of the trace window"
done
filled=0
for ((attempt = 0; attempt < 50 && filled == 0; attempt++)); do
    e2e_capture trace 460 266 180 158
    current=$(strip trace 409)
    filled=1
    for top in 266 280 294 308 322 336 350 364 378 392; do
        [ "$(strip trace $top)" = "$current" ] || filled=0
    done
    [ $filled -eq 1 ] || sleep 0.2
done
[ $filled -eq 1 ] || e2e_fail "after ten steps the ten history pairs from y 266 do not repeat the current pair"
[ -n "$current" ] || e2e_fail "the current pair at y 409 is empty"
# p holds the idle loop's flags; each letter is light grey when its bit is set, dark grey when clear.
p=$((16#$(register P)))
letters=(608 s 128 613 v 64 618 b 16 623 d 8 628 i 4 630 z 2 635 c 1)
for ((i = 0; i < ${#letters[@]}; i += 3)); do
    x=${letters[i]} mask=${letters[i + 2]}
    grey=$(awk -v x="$x" '$1 >= x && $1 < x + 2 && $2 >= 416 && $2 < 423 && ($3 == "AAAAAA" || $3 == "555555") { print $3; exit }' \
        "$E2E_TMP/trace.txt")
    want=555555
    [ $((p & mask)) -eq 0 ] || want=AAAAAA
    [ "$grey" = "$want" ] || e2e_fail "flag letter \"${letters[i + 1]}\" at x $x is ${grey:-missing}, not $want for p = \$$(register P)"
done
# The divider between history and current pair is left alone.
e2e_divider_shown || e2e_fail "stepping disturbed the divider at y 407"

# --- o again: running freely.
e2e_keys o
e2e_wait_title running 30

# --- b while running: "breakpoint:" at (400, 1) in yellow; the digit keys dial the idle loop's
# address and Enter sets it, so the next turn of the loop stops the emulation again.
e2e_keys b
shown=0
for ((attempt = 0; attempt < 50 && shown == 0; attempt++)); do
    e2e_capture label 400 1 80 9
    [ "$(e2e_count label FFFF55 400 1 448 7)" -gt 20 ] && shown=1 || sleep 0.2
done
[ $shown -eq 1 ] || e2e_fail "b did not show \"breakpoint:\" in colour 14 at (400, 1)"
[ "$(e2e_count label FFFF55 450 1 479 9)" -eq 0 ] || e2e_fail "digits shown before any digit key"
# The digit keys for the idle loop's address: key k steps digit k, most significant first.
dial_text=""
for k in 1 2 3 4; do
    digit_keys=()
    for ((i = 0; i < 16#${loop_address:k-1:1}; i++)); do digit_keys+=("$k"); done
    [ ${#digit_keys[@]} -eq 0 ] || e2e_keys "${digit_keys[@]}"
    dial_text+=$(printf '%s' "${digit_keys[@]}")
done
e2e_keys Return
# The entry itself holds the emulation, so the title may say 0 fps from before Enter; the title
# changes once a second, and two seconds on it tells of the time after Enter alone.
sleep 2.5
title=$(xdotool getwindowname "$E2E_WINDOW")
[[ "$title" =~ ^VIRLOP\ 0\.12\ -\ 0\ fps ]] || e2e_fail "the breakpoint at \$$loop_address did not stop the emulation (title \"$title\")"
e2e_capture digits 400 1 80 9
[ "$(e2e_count digits FFFF55 450 1 470 9)" -gt 20 ] || e2e_fail "no breakpoint digits at (450, 1)"
[ "$(e2e_count digits FFFF55 400 1 448 7)" -gt 20 ] || e2e_fail "the label \"breakpoint:\" did not stay"
# The runner draws the same digits for the same keys.
"$E2E_BUILD/virlop-run" --dir "$E2E_TMP/runner_digits" --instructions 1 --keys "b$dial_text{enter}" \
    --screenshot "$E2E_TMP/runner_digits.png" "$cart_source" >/dev/null 2>&1 ||
    e2e_fail "virlop-run failed to dial the breakpoint"
convert "$E2E_TMP/runner_digits.png" -crop 30x9+450+1 +repage -depth 8 txt:- |
    awk -F'[,: ]+' 'NR > 1 { print $1 + 450, $2 + 1, substr($0, index($0, "#") + 1, 6) }' >"$E2E_TMP/runner_digits.txt"
diff <(awk '$1 >= 450 && $1 < 480' "$E2E_TMP/digits.txt") "$E2E_TMP/runner_digits.txt" >/dev/null ||
    e2e_fail "the breakpoint digits differ from those the runner draws for the same keys"

# --- s: a step, then the dump beside the cartridge: a x y p sp, pc high and low.
e2e_keys s
dump="$run/cart/attributes.ust"
for ((attempt = 0; attempt < 50; attempt++)); do
    [ -s "$dump" ] && break
    sleep 0.1
done
[ -f "$dump" ] || e2e_fail "s wrote no $dump"
sleep 0.3
[ "$(stat -c %s "$dump")" -eq 7 ] || e2e_fail "the dump holds $(stat -c %s "$dump") bytes, not 7"
dumped=$(od -An -tx1 -v "$dump" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr a-f A-F)
[ "$dumped" = "$expected_dump" ] ||
    e2e_fail "the dump holds $dumped, not a x y p sp pc of the idle loop: $expected_dump"

# --- z and Up: their indicator pixels flip between black and colour 9; z twice is black again.
# Each key steps too, so each waits for the effect of the one before.
wait_indicators() {
    local a=$1 up=$2 what=$3 attempt
    for ((attempt = 0; attempt < 50; attempt++)); do
        e2e_capture joypad 0 270 40 20
        [ "$(e2e_pixel joypad 21 284) $(e2e_pixel joypad 10 282)" = "$a $up" ] && return 0
        sleep 0.2
    done
    e2e_fail "$what left (21, 284) at $(e2e_pixel joypad 21 284) and (10, 282) at $(e2e_pixel joypad 10 282), not $a and $up"
}
e2e_keys z
wait_indicators 5555FF 000000 "z"
e2e_keys Up
wait_indicators 5555FF 5555FF "Up"
for spot in "19 284" "14 284" "16 284" "10 284" "9 283" "11 283"; do
    [ "$(e2e_pixel joypad $spot)" = 000000 ] || e2e_fail "indicator pixel ($spot) changed without its key"
done
e2e_keys z
wait_indicators 000000 5555FF "z pressed again"

# --- q: status 0, nothing on the terminal, the memory files as the runner leaves them.
e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS, not 0"
[ ! -s "$E2E_TMP/keys.stdout" ] || e2e_fail "the program ended in graphics mode but wrote to the terminal"
[ "$(stat -c %s "$run/MEMORY.VRL")" -eq 65536 ] || e2e_fail "MEMORY.VRL does not hold 64 KiB"
# One program bank shows at $8000 and at $C000; the character bank is the start of VRAM.VRL.
tail -c +17 "$cart_source" | head -c 16384 >"$E2E_TMP/prg"
tail -c +16401 "$cart_source" | head -c 8192 >"$E2E_TMP/chr"
cmp -s "$E2E_TMP/prg" <(tail -c +$((0xC000 + 1)) "$run/MEMORY.VRL") || e2e_fail "MEMORY.VRL does not hold the PRG at \$C000"
cmp -s "$E2E_TMP/prg" <(tail -c +$((0x8000 + 1)) "$run/MEMORY.VRL" | head -c 16384) ||
    e2e_fail "MEMORY.VRL does not hold the PRG at \$8000"
cmp -s "$E2E_TMP/chr" <(head -c 8192 "$run/VRAM.VRL") || e2e_fail "VRAM.VRL does not begin with the CHR"
# What the cartridge wrote (name and attribute tables, palette, its zero page and stack) is there too.
cmp "$run/VRAM.VRL" "$E2E_TMP/runner/VRAM.VRL" >/dev/null 2>&1 ||
    e2e_fail "VRAM.VRL differs from the runner's after the same cartridge: $(cmp "$run/VRAM.VRL" "$E2E_TMP/runner/VRAM.VRL" 2>&1)"
cmp "$run/MEMORY.VRL" "$E2E_TMP/runner/MEMORY.VRL" >/dev/null 2>&1 ||
    e2e_fail "MEMORY.VRL differs from the runner's after the same cartridge: $(cmp "$run/MEMORY.VRL" "$E2E_TMP/runner/MEMORY.VRL" 2>&1)"
echo "PASSED"
