# Helpers for end-to-end tests of the real program in a real window under Xvfb. Source it from a
# tests/e2e/*_test.sh script; CTest runs those from the build directory with VIRLOP_BUILD_DIR,
# VIRLOP_SOURCE_DIR and VIRLOP_SHARED_DIR set. Exit status 77 means skipped.
#
#   e2e_start                     check the tools and the build, start Xvfb, make $E2E_TMP
#   e2e_run_dir DIR               a run directory: vrl.dat from the build, virlop.cfg naming roms\
#   e2e_start_virlop DIR ARGS...  start virlop in DIR; wait for its window ($E2E_WINDOW)
#   e2e_keys KEYS...              xdotool key names to the window ("space", "q", "Down", "Return")
#   e2e_type TEXT                 text typed into the window
#   e2e_capture NAME [X Y W H]    the window's picture as logical pixels (640x480 space) in
#                                 $E2E_TMP/NAME.txt, lines "x y RRGGBB"; optionally only a region
#   e2e_pixel NAME X Y            the colour RRGGBB of one logical pixel
#   e2e_count NAME RRGGBB X1 Y1 X2 Y2   how many pixels of that colour the rectangle holds
#   e2e_text_row NAME ROW         the ink of a text row: per column "#" (text in colour 7), "." (blank)
#                                 or "?" (anything else)
#   e2e_text_ink TEXT             the ink e2e_text_row gives for TEXT printed at column 1
#   e2e_text_read NAME ROW        the characters of a text row (1-based) of a capture, read back
#                                 through the window's 8x16 font ("?" where no glyph fits; code
#                                 page 437 shades 176-178 as "░▒▓"); needs python3
#   e2e_text_colours NAME ROW COLUMN  the ink and paper RRGGBB of one text cell ("-" for the ink of
#                                 a cell in one colour)
#   e2e_wait_title STATE SECONDS  wait until the title's rate says "running" (above 0 fps) or
#                                 "stopped" (0 fps, as while the debugger waits for a key), or
#                                 "paced" or "free" (above 0 fps, with or without "(paced)");
#                                 the rate it said in $E2E_RATE
#   e2e_wait_exit SECONDS         wait for virlop to end; its status in $E2E_STATUS
#   e2e_fail MESSAGE              report and end the test as failed
#   e2e_frames N                  virlop-run's options for N frames, with an instruction cap that
#                                 ends a run whose program no longer gets on
#   e2e_loop_cartridge FILE       a one-bank image whose program is "JMP $C000" at its reset vector
#   e2e_divider_shown             whether the graphics screen's dotted divider (90 pixels of colour 8
#                                 at y 407 from x 460) is in the window now
#   e2e_wait_divider MESSAGE      wait (100 tries) for the divider; fail with MESSAGE if it never
#                                 shows, or at once if virlop ends first
#
# VGA colours as the window shows them: 7 AAAAAA, 8 555555, 12 FF5555.

set -euo pipefail

# The scripts compare text that holds code page 437 shades read back as UTF-8, which bash counts in
# characters only under a UTF-8 locale: set one here, whatever the caller's environment holds.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE

E2E_BUILD=${VIRLOP_BUILD_DIR:-$PWD}
E2E_VIRLOP=$E2E_BUILD/virlop
E2E_TEXT_TOP=40  # text mode's 80x25 cells of 8x16 sit in the middle of the 480 lines
E2E_XVFB_PID=
E2E_VIRLOP_PID=
E2E_WINDOW=
E2E_STATUS=
E2E_RATE=

e2e_skip() {
    echo "SKIPPED: $*"
    exit 77
}

e2e_fail() {
    echo "FAILED: $*"
    if [ -n "${E2E_TMP:-}" ]; then
        for log in "$E2E_TMP"/*.stdout "$E2E_TMP"/*.stderr; do
            [ -s "$log" ] && { echo "--- $log"; cat "$log"; }
        done
    fi
    exit 1
}

e2e_cleanup() {
    if [ -n "$E2E_VIRLOP_PID" ] && kill -0 "$E2E_VIRLOP_PID" 2>/dev/null; then
        kill "$E2E_VIRLOP_PID" 2>/dev/null || true
        wait "$E2E_VIRLOP_PID" 2>/dev/null || true
    fi
    if [ -n "$E2E_XVFB_PID" ]; then
        kill "$E2E_XVFB_PID" 2>/dev/null || true
        wait "$E2E_XVFB_PID" 2>/dev/null || true
    fi
    [ -n "${E2E_TMP:-}" ] && [ -z "${E2E_KEEP:-}" ] && rm -rf "$E2E_TMP"
    return 0
}

e2e_start() {
    local tool
    for tool in Xvfb xdotool import convert identify; do
        command -v "$tool" >/dev/null 2>&1 || e2e_skip "$tool is not installed (xvfb, xdotool, imagemagick)"
    done
    [ -x "$E2E_VIRLOP" ] || e2e_skip "$E2E_VIRLOP is not built (the window needs VIRLOP_WINDOW=ON and SDL2)"
    [ -f "$E2E_BUILD/share/virlop/vrl.dat" ] || e2e_skip "$E2E_BUILD/share/virlop/vrl.dat is not built"

    E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/virlop-e2e.XXXXXX")
    trap e2e_cleanup EXIT

    # Xvfb picks a free display itself and reports its number once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$E2E_TMP/display" 2>"$E2E_TMP/xvfb.log" &
    E2E_XVFB_PID=$!
    local waited=0
    until [ -s "$E2E_TMP/display" ]; do
        kill -0 "$E2E_XVFB_PID" 2>/dev/null || e2e_fail "Xvfb did not start: $(cat "$E2E_TMP/xvfb.log")"
        sleep 0.1
        waited=$((waited + 1))
        [ $waited -lt 300 ] || e2e_fail "Xvfb gave no display number within 30 s"
    done
    export DISPLAY=":$(tr -d '[:space:]' <"$E2E_TMP/display")"
    export SDL_AUDIODRIVER=dummy
}

e2e_run_dir() {
    local dir=$1
    mkdir -p "$dir/roms"
    cp "$E2E_BUILD/share/virlop/vrl.dat" "$dir/vrl.dat"
    printf 'roms\\\n' >"$dir/virlop.cfg"
}

e2e_start_virlop() {
    local dir=$1
    shift
    local name
    name=$(basename "$dir")
    (cd "$dir" && exec "$E2E_VIRLOP" "$@") >"$E2E_TMP/$name.stdout" 2>"$E2E_TMP/$name.stderr" &
    E2E_VIRLOP_PID=$!
    E2E_WINDOW=$(timeout 60 xdotool search --sync --all --onlyvisible --pid "$E2E_VIRLOP_PID" --name '^VIRLOP 0\.12' |
        head -n 1) || true
    [ -n "$E2E_WINDOW" ] || e2e_fail "no window of virlop appeared within 60 s"
    xdotool windowfocus --sync "$E2E_WINDOW" 2>/dev/null || true
}

e2e_keys() {
    xdotool windowfocus --sync "$E2E_WINDOW" 2>/dev/null || true
    xdotool key --delay 60 "$@"
}

e2e_type() {
    xdotool windowfocus --sync "$E2E_WINDOW" 2>/dev/null || true
    xdotool type --delay 60 "$1"
}

# The window shows the 640x480 picture at a whole scale, centred; a capture undoes both.
e2e_capture() {
    local name=$1 x=${2:-0} y=${3:-0} w=${4:-640} h=${5:-480}
    local geometry width height scale left top
    geometry=$(xdotool getwindowgeometry --shell "$E2E_WINDOW")
    width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
    height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
    scale=$((width / 640 < height / 480 ? width / 640 : height / 480))
    [ "$scale" -ge 1 ] || e2e_fail "window of ${width}x${height} is smaller than the picture"
    left=$(((width - 640 * scale) / 2 + x * scale))
    top=$(((height - 480 * scale) / 2 + y * scale))
    rm -f "$E2E_TMP/$name.chars"
    import -window "$E2E_WINDOW" "$E2E_TMP/$name.png"
    convert "$E2E_TMP/$name.png" -crop "$((w * scale))x$((h * scale))+$left+$top" +repage \
        -sample "${w}x${h}!" -depth 8 txt:- |
        awk -v x0="$x" -v y0="$y" -F'[,: ]+' 'NR > 1 { print $1 + x0, $2 + y0, substr($0, index($0, "#") + 1, 6) }' \
            >"$E2E_TMP/$name.txt"
}

e2e_pixel() {
    awk -v x="$2" -v y="$3" '$1 == x && $2 == y { print $3; exit }' "$E2E_TMP/$1.txt"
}

e2e_count() {
    awk -v c="$2" -v x1="$3" -v y1="$4" -v x2="$5" -v y2="$6" \
        '$1 >= x1 && $1 <= x2 && $2 >= y1 && $2 <= y2 && $3 == c { n++ } END { print n + 0 }' "$E2E_TMP/$1.txt"
}

e2e_text_row() {
    awk -v top=$((E2E_TEXT_TOP + ($2 - 1) * 16)) '
        $2 >= top && $2 < top + 16 {
            cell = int($1 / 8)
            if ($3 == "AAAAAA") ink[cell] = "#"
            else if ($3 != "000000" && ink[cell] != "#") ink[cell] = "?"
        }
        END { for (c = 0; c < 80; c++) printf "%s", (c in ink) ? ink[c] : "."; print "" }' "$E2E_TMP/$1.txt"
}

e2e_text_ink() {
    local text=$1 ink="" i
    for ((i = 0; i < 80; i++)); do
        if [ $i -lt ${#text} ] && [ "${text:i:1}" != " " ]; then ink+="#"; else ink+="."; fi
    done
    echo "$ink"
}

# A text cell shows its glyph's set bits in the ink and the rest in the paper; reading one back
# takes each of its (at most two) colours in turn as the paper and looks the bits up in the font.
# The whole capture is read at once, into NAME.chars (a line per row) and NAME.cells ("row column
# ink paper" per cell).
e2e_text_decode() {
    command -v python3 >/dev/null 2>&1 || e2e_skip "python3 is not installed"
    [ -f "$E2E_BUILD/common/presenter/vga_font.cpp" ] || e2e_skip "the window's font source is not in $E2E_BUILD"
    python3 - "$E2E_BUILD/common/presenter/vga_font.cpp" "$E2E_TMP/$1" "$E2E_TEXT_TOP" <<'PY'
import re, sys
font_source, base, text_top = sys.argv[1], sys.argv[2], int(sys.argv[3])
glyphs = {}
for line in open(font_source):
    match = re.match(r"\s*\{([^}]*)\},\s*// (\d+)", line)
    if match:
        glyphs.setdefault(tuple(int(v, 16) for v in match.group(1).split(",")), int(match.group(2)))
pixels = {}
for line in open(base + ".txt"):
    x, y, colour = line.split()
    pixels[int(x), int(y)] = colour
shades = {176: "\u2591", 177: "\u2592", 178: "\u2593"}
def cell(row, column):
    top, left = text_top + 16 * row, 8 * column
    colours = [pixels.get((left + bit, top + line), "?") for line in range(16) for bit in range(8)]
    kinds = sorted(set(colours), key=colours.count, reverse=True)
    if len(kinds) == 1:
        return " ", "-", kinds[0]
    if len(kinds) > 2:
        return "?", "?", "?"
    for paper, ink in (kinds, kinds[::-1]):
        bits = tuple(sum(0x80 >> bit for bit in range(8) if colours[8 * line + bit] == ink) for line in range(16))
        code = glyphs.get(bits)
        if code is not None:
            return (chr(code) if 32 <= code < 127 else shades.get(code, "?")), ink, paper
    return "?", kinds[1], kinds[0]
with open(base + ".chars", "w") as chars, open(base + ".cells", "w") as cells:
    for row in range(25):
        line = ""
        for column in range(80):
            text, ink, paper = cell(row, column)
            line += text
            print(row + 1, column + 1, ink, paper, file=cells)
        print(line, file=chars)
PY
}

e2e_text_read() {
    [ "$E2E_TMP/$1.chars" -nt "$E2E_TMP/$1.txt" ] || e2e_text_decode "$1"
    sed -n "$2p" "$E2E_TMP/$1.chars"
}

e2e_text_colours() {
    [ "$E2E_TMP/$1.chars" -nt "$E2E_TMP/$1.txt" ] || e2e_text_decode "$1"
    awk -v r="$2" -v c="$3" '$1 == r && $2 == c { print $3, $4; exit }' "$E2E_TMP/$1.cells"
}

e2e_wait_title() {
    local state=$1 seconds=$2 waited=0 title rate
    while :; do
        kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended while waiting for the title to say $state"
        title=$(xdotool getwindowname "$E2E_WINDOW" 2>/dev/null) || title=
        rate=$(sed -n 's/^VIRLOP 0\.12 - \([0-9]*\) fps\( (paced)\)\{0,1\}$/\1/p' <<<"$title")
        if [ -n "$rate" ]; then
            E2E_RATE=$rate
            [ "$state" = running ] && [ "$rate" -gt 0 ] && return 0
            [ "$state" = stopped ] && [ "$rate" -eq 0 ] && return 0
            case $state:$title in
            paced:*" (paced)") [ "$rate" -gt 0 ] && return 0 ;;
            free:*" (paced)") ;;
            free:*) [ "$rate" -gt 0 ] && return 0 ;;
            esac
        fi
        sleep 0.2
        waited=$((waited + 1))
        [ $waited -lt $((seconds * 5)) ] || e2e_fail "the title did not say $state within $seconds s (last: \"$title\")"
    done
}

e2e_wait_exit() {
    local seconds=$1 waited=0
    while kill -0 "$E2E_VIRLOP_PID" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        [ $waited -lt $((seconds * 10)) ] || e2e_fail "virlop did not end within $seconds s"
    done
    E2E_STATUS=0
    wait "$E2E_VIRLOP_PID" || E2E_STATUS=$?
    E2E_VIRLOP_PID=
}

# A frame is 262 lines of 113.85 cycles, and every instruction but BRK and RTI adds 2 or more.
e2e_frames() {
    echo "--frames $1 --instructions $((20000 * ($1 + 1)))"
}

# A one-bank image whose program is "JMP $C000" at its reset vector $C000.
e2e_loop_cartridge() {
    local file=$1
    head -c $((16 + 16384 + 8192)) /dev/zero >"$file"
    printf 'NES\032\001\001' | dd of="$file" conv=notrunc status=none
    printf '\114\000\300' | dd of="$file" bs=1 seek=16 conv=notrunc status=none
    printf '\300' | dd of="$file" bs=1 seek=$((16 + 0x3FFD)) conv=notrunc status=none
}

# The divider is drawn last before the pattern tables, once a cartridge is loaded. Called as a
# condition, where set -e does not act, so a capture that fails ends the test here.
e2e_divider_shown() {
    e2e_capture divider 459 407 181 1 || e2e_fail "the window could not be captured"
    [ "$(e2e_count divider 555555 459 407 639 407)" -eq 90 ]
}

e2e_wait_divider() {
    local attempt
    for ((attempt = 0; attempt < 100; attempt++)); do
        kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended before the graphics screen appeared"
        e2e_divider_shown && return 0
        sleep 0.2
    done
    e2e_fail "$1"
}
