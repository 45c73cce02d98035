#!/bin/bash
# The window shows what the screen model holds: for cartridges whose picture stands still after a
# few frames, the window's picture, taken back to 640x480, equals pixel for pixel the PNG the
# headless runner writes for the same cartridge, in the NES picture (x 0..280, y 0..280), in the
# pattern-table view (x 0..255, y 300..427) and everywhere else.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

carts=(attributes sprites)
frames=10
for cart in "${carts[@]}"; do
    [ -f "$E2E_BUILD/carts/$cart.nes" ] || e2e_skip "$E2E_BUILD/carts/$cart.nes is not built (ca65/ld65 missing?)"
done
[ -x "$E2E_BUILD/virlop-run" ] || e2e_skip "$E2E_BUILD/virlop-run is not built"

e2e_start

# Lines "x y RRGGBB" of a PNG, as e2e_capture gives them for the window.
png_pixels() {
    convert "$1" -depth 8 txt:- | awk -F'[,: ]+' 'NR > 1 { print $1, $2, substr($0, index($0, "#") + 1, 6) }'
}

# How many pixels of the rectangle X1 Y1 X2 Y2 differ between two such lists.
differing() {
    awk -v x1="$3" -v y1="$4" -v x2="$5" -v y2="$6" '
        $1 < x1 || $1 > x2 || $2 < y1 || $2 > y2 { next }
        NR == FNR { want[$1 " " $2] = $3; next }
        want[$1 " " $2] != $3 { n++ }
        END { print n + 0 }' "$1" "$2"
}

for cart in "${carts[@]}"; do
    # The runner's picture after $frames and after twice as many frames: the same, or the
    # cartridge is no still picture and the comparison would race the window.
    for n in $frames $((2 * frames)); do
        "$E2E_BUILD/virlop-run" --dir "$E2E_TMP/runner-$cart" $(e2e_frames $n) --screenshot "$E2E_TMP/$cart-$n.png" \
            "$E2E_BUILD/carts/$cart.nes" >/dev/null 2>"$E2E_TMP/runner-$cart.stderr" ||
            e2e_fail "virlop-run --frames $n failed on $cart.nes"
        png_pixels "$E2E_TMP/$cart-$n.png" >"$E2E_TMP/$cart-$n.txt"
    done
    cmp -s "$E2E_TMP/$cart-$frames.txt" "$E2E_TMP/$cart-$((2 * frames)).txt" ||
        e2e_fail "$cart.nes does not hold a still picture from frame $frames on"
    expected="$E2E_TMP/$cart-$frames.txt"
    [ "$(wc -l <"$expected")" -eq $((640 * 480)) ] || e2e_fail "the runner's picture of $cart.nes is not 640x480"
    [ "$(awk '$1 <= 280 && $2 <= 280 && $3 != "000000"' "$expected" | wc -l)" -gt 100 ] ||
        e2e_fail "the runner's picture of $cart.nes shows almost nothing"

    run="$E2E_TMP/$cart"
    e2e_run_dir "$run"
    e2e_start_virlop "$run" "$E2E_BUILD/carts/$cart.nes"
    e2e_keys space  # ends the banner's waits early

    # Still: two captures half a second apart agree, and the NES picture has been drawn.
    still=0
    for ((attempt = 0; attempt < 60 && still == 0; attempt++)); do
        kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended before showing $cart.nes"
        e2e_capture "$cart-a"
        sleep 0.5
        e2e_capture "$cart-b"
        if cmp -s "$E2E_TMP/$cart-a.txt" "$E2E_TMP/$cart-b.txt" &&
            [ "$(awk '$1 <= 280 && $2 <= 280 && $3 != "000000"' "$E2E_TMP/$cart-b.txt" | wc -l)" -gt 100 ]; then
            still=1
        fi
    done
    [ $still -eq 1 ] || e2e_fail "the window's picture of $cart.nes never stood still"
    shown="$E2E_TMP/$cart-b.txt"

    picture=$(differing "$expected" "$shown" 0 0 280 280)
    patterns=$(differing "$expected" "$shown" 0 300 255 427)
    whole=$(differing "$expected" "$shown" 0 0 639 479)
    [ "$picture" -eq 0 ] || e2e_fail "$cart.nes: $picture pixels of the picture (0..280, 0..280) differ from the runner's PNG"
    [ "$patterns" -eq 0 ] || e2e_fail "$cart.nes: $patterns pixels of the pattern tables differ from the runner's PNG"
    [ "$whole" -eq 0 ] || e2e_fail "$cart.nes: $whole pixels outside the picture and the pattern tables differ"

    e2e_keys q
    e2e_wait_exit 30
    [ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended $cart.nes with status $E2E_STATUS, not 0"
done
echo "PASSED"
