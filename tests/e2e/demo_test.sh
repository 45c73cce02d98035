#!/bin/bash
# What `make run` shows when no ROM is named: the demo cartridge's title page in a real window, at
# the console's pace from the start (the title says "(paced)"), and F9 switching the pacing off.
# `make run` copies carts/demo.nes from the build into run/ and starts ../build/virlop on it there; this
# test starts the same program on the same cartridge of its own build, in a run directory of its own.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

E2E_SOURCE=${VIRLOP_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
demo="$E2E_BUILD/carts/demo.nes"
[ -f "$demo" ] || e2e_skip "$demo is not built (ca65/ld65 missing?)"
grep -q 'carts/demo\.nes' "$E2E_SOURCE/Makefile" || e2e_fail "make run does not start the demo cartridge"

e2e_start

run="$E2E_TMP/run"
e2e_run_dir "$run"
e2e_start_virlop "$run" "$(realpath "$demo")"
e2e_keys space  # ends the banner's waits early

# Paced, the title page stays four seconds before the pan, and a vertical blank comes every
# 1/60.1 s at the earliest (a few more a second at most, where the pacing starts afresh).
e2e_wait_title paced 30
[ "$E2E_RATE" -le 66 ] || e2e_fail "paced, the title says $E2E_RATE frames a second"

# The title page is there when its colour swatches show the sixteen standard colours in order
# (swatch i centred at picture pixel (8 + 16i, 132), the picture's corner at (15, 15)) and the
# stem of the title's "I" is cyan. Sprites wander over the page, so a swatch or two may be covered.
vga=(000000 0000AA 00AA00 00AAAA AA0000 AA00AA AA5500 AAAAAA 555555 5555FF 55FF55 55FFFF FF5555
    FF55FF FFFF55 FFFFFF)
shown=0
for ((attempt = 0; attempt < 100 && shown == 0; attempt++)); do
    kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended before the title page appeared"
    e2e_capture title 0 0 290 280
    swatches=0
    for i in $(seq 0 15); do
        [ "$(e2e_pixel title $((23 + 16 * i)) 151)" = "${vga[i]}" ] && swatches=$((swatches + 1))
    done
    stem=$(e2e_count title 00AAAA 91 62 98 79)
    if [ $swatches -ge 14 ] && [ "$stem" -ge 100 ]; then shown=1; else sleep 0.2; fi
done
[ $shown -eq 1 ] || e2e_fail "the title page never appeared (last: $swatches swatches, $stem cyan pixels in the I)"

# The help band is palette 1: red behind light grey text.
[ "$(e2e_count title AA0000 15 223 270 254)" -gt 4000 ] || e2e_fail "no red help band at the bottom"
[ "$(e2e_count title AAAAAA 15 231 270 246)" -gt 200 ] || e2e_fail "no help text in the band"

# F9: as fast as the host runs, then paced again.
e2e_keys F9
e2e_wait_title free 30
[ "$E2E_RATE" -gt 66 ] || e2e_fail "with pacing off the title says only $E2E_RATE frames a second"
e2e_keys F9
e2e_wait_title paced 30

e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS, not 0"
echo "PASSED"
