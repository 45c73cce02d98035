#!/bin/bash
# virlop-mem beside the demo running in a real window: peek of the zero page shows the frame counter
# advance, watch marks it as it changes, freeze holds it against the cartridge's own increments, a
# poke of the player's X position (from the demo's labels) moves the player sprite in the window's
# picture, and the README's Python example reads the counter while the demo runs; peek says nothing
# of an earlier run beside the running VIRLOP, and says so once it has ended.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

E2E_SOURCE=${VIRLOP_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
MEM=$E2E_BUILD/virlop-mem
demo="$E2E_BUILD/carts/demo.nes"
labels="$E2E_BUILD/carts/demo.dbg"
[ -x "$MEM" ] || e2e_skip "$MEM is not built"
[ -f "$demo" ] && [ -f "$labels" ] || e2e_skip "$demo and its labels are not built (ca65/ld65 missing?)"

e2e_start
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"

run="$E2E_TMP/run"
e2e_run_dir "$run"
mem() { timeout 20 "$MEM" --dir "$run" --labels "$labels" "$@"; }

# Before the demo runs there are no memory files: a clear failure, and none is made.
status=0
mem peek zp >"$E2E_TMP/early.stdout" 2>"$E2E_TMP/early.stderr" || status=$?
[ $status -eq 1 ] || e2e_fail "peek without memory files ended with $status, not 1"
grep -q "MEMORY.VRL: No such file or directory" "$E2E_TMP/early.stderr" || e2e_fail "no clear message without memory files"
rm "$E2E_TMP/early.stdout" "$E2E_TMP/early.stderr"
[ ! -e "$run/MEMORY.VRL" ] || e2e_fail "peek made MEMORY.VRL"

e2e_start_virlop "$run" "$(realpath "$demo")"
e2e_keys space  # ends the banner's waits early
# The window starts at the console's pace, 60 vertical blanks a second: a frame lasts 16 ms.
e2e_wait_title running 30

frame=$(mem peek Frame 2>"$E2E_TMP/running.stderr" | sed -n 's/^Frame  CPU \$\([0-9A-F]*\)$/\1/p')
[ -n "$frame" ] || e2e_fail "peek Frame did not name the label's address"
# VIRLOP holds its lock: no note that the bytes are an earlier run's.
[ ! -s "$E2E_TMP/running.stderr" ] || e2e_fail "peek beside the running VIRLOP said: $(cat "$E2E_TMP/running.stderr")"
frame=$((16#$frame))

# The frame counter's byte in a dump of the zero page: row frame/16, column frame%16.
zp_frame() {
    mem peek zp | awk -v row=$((frame / 16 + 2)) -v column=$((frame % 16 + 2)) 'NR == row { print $column }'
}

# peek: the counter advances while the window runs.
first=$(zp_frame)
sleep 0.5
second=$(zp_frame)
[ -n "$first" ] && [ -n "$second" ] || e2e_fail "no frame counter in the zero page's dump"
[ "$first" != "$second" ] || e2e_fail "the frame counter stayed at $first for half a second"

# watch, to a file: plain dumps, the counter marked as changed in most of them.
mem --count 8 watch Frame >"$E2E_TMP/watch.txt" || e2e_fail "watch failed"
dumps=$(grep -c '^Frame  CPU' "$E2E_TMP/watch.txt")
marked=$(grep -c '^[0-9A-F]\{4\} \*' "$E2E_TMP/watch.txt")
[ "$dumps" -eq 8 ] || e2e_fail "watch --count 8 printed $dumps dumps"
[ "$marked" -ge 4 ] || e2e_fail "watch marked the counter as changed in $marked of 8 refreshes"
! grep -q $'\x1b' "$E2E_TMP/watch.txt" || e2e_fail "watch wrote escape codes to a file"

# freeze: the cartridge increments the counter every frame, freeze puts 40 back every millisecond;
# a peek finds 40, or 41 in the millisecond before freeze puts it back; a few more only if a loaded
# machine stalls freeze for frames. Unfrozen, six peeks 0.2 s apart span 60 values.
mem --for 4 freeze Frame 40 &
freezer=$!
sleep 0.5
for sample in 1 2 3 4 5 6; do
    value=$(mem peek Frame | awk 'NR == 2 { print $2 }')
    if ! [[ $value =~ ^[0-9A-F]{2}$ ]] || [ $((16#$value)) -lt $((16#40)) ] || [ $((16#$value)) -gt $((16#45)) ]; then
        kill $freezer 2>/dev/null
        e2e_fail "frozen at 40, the counter read $value"
    fi
    sleep 0.2
done
status=0
wait $freezer || status=$?
[ $status -eq 0 ] || e2e_fail "freeze --for 4 ended with $status"
first=$(mem peek Frame | awk 'NR == 2 { print $2 }')
sleep 0.3
second=$(mem peek Frame | awk 'NR == 2 { print $2 }')
[ "$first" != "$second" ] || e2e_fail "the counter did not move again after freeze ended"

# The README's example reads the same counter: its address is the label's, and it sees it advance.
example=$(awk '/^## Looking inside a running game/ { section = 1 } section && /^```python/ { code = 1; next }
    code && /^```/ { exit } code { print }' "$E2E_SOURCE/README.md")
[ -n "$example" ] || e2e_fail "the README has no Python example under \"Looking inside a running game\""
[ "$(grep -c . <<<"$example")" -le 5 ] || e2e_fail "the README's example is longer than five lines"
address=$(sed -n 's/.*memory\[0x\([0-9A-Fa-f]*\)\].*/\1/p' <<<"$example" | head -n 1)
[ -n "$address" ] && [ $((16#$address)) -eq $frame ] || e2e_fail "the example reads 0x$address, not the demo's Frame"
if command -v python3 >/dev/null 2>&1; then
    (cd "$run" && timeout 20 python3 -c "$example") >"$E2E_TMP/example.txt" 2>&1 || e2e_fail "the example failed: $(cat "$E2E_TMP/example.txt")"
    values=$(awk '{ print $NF }' "$E2E_TMP/example.txt" | sort -u | wc -l)
    [ "$values" -ge 3 ] || e2e_fail "the example saw $values values of the counter: $(cat "$E2E_TMP/example.txt")"
else
    echo "python3 is not installed: the README's example is not run"
fi

# poke: Start pauses the demo (the player, the spinners and the pan stand still, the sprites are
# still built every frame), then the player's X position goes from 120 to 40 and the picture's
# only change is the 16x16 player leaving its place and appearing 80 pixels to the left.
# A still picture: captured until two captures in a row are the same.
capture_still() {
    local name=$1 attempt
    e2e_capture "$name" 0 0 290 280
    for ((attempt = 0; attempt < 30; attempt++)); do
        mv "$E2E_TMP/$name.txt" "$E2E_TMP/$name.previous"
        sleep 0.1
        e2e_capture "$name" 0 0 290 280
        cmp -s "$E2E_TMP/$name.txt" "$E2E_TMP/$name.previous" && return 0
    done
    e2e_fail "the picture did not stand still with the demo paused"
}
e2e_keys v
sleep 0.3
capture_still before
mem poke PlayerX 28 || e2e_fail "poke failed"
[ "$(mem peek PlayerX | awk 'NR == 2 { print $2 }')" = 28 ] || e2e_fail "poke did not write PlayerX"
sleep 0.3
capture_still after
paste -d' ' "$E2E_TMP/before.txt" "$E2E_TMP/after.txt" | awk '$3 != $6 { print $1, $2 }' >"$E2E_TMP/changed.txt"
# The player's boxes on the window's picture (the NES picture's corner at (15, 15)), with a margin.
read -r old new elsewhere < <(awk '
    { inrows = $2 >= 15 + 168 - 4 && $2 <= 15 + 184 + 4 }
    inrows && $1 >= 15 + 120 - 4 && $1 <= 15 + 136 + 4 { old++; next }
    inrows && $1 >= 15 + 40 - 4 && $1 <= 15 + 56 + 4 { new++; next }
    { elsewhere++ }
    END { print old + 0, new + 0, elsewhere + 0 }' "$E2E_TMP/changed.txt")
[ "$old" -ge 40 ] && [ "$new" -ge 40 ] ||
    e2e_fail "the player did not move: $old pixels changed where it was, $new where it should be"
[ "$elsewhere" -eq 0 ] || e2e_fail "$elsewhere pixels changed away from the player"

e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS, not 0"

# The files VIRLOP left: the bytes are still there, and peek says they are an earlier run's.
[ "$(mem peek PlayerX 2>"$E2E_TMP/after.stderr" | awk 'NR == 2 { print $2 }')" = 28 ] ||
    e2e_fail "the memory file did not keep PlayerX after the run"
grep -q "^virlop-mem: no VIRLOP is running in $run (its memory files are not locked)" "$E2E_TMP/after.stderr" ||
    e2e_fail "peek after the run did not say that no VIRLOP runs there: $(cat "$E2E_TMP/after.stderr")"
echo "PASSED"
