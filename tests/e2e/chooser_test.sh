#!/bin/bash
# The ROM directory and the cartridge chooser in a real window. A first run with "-" in virlop.cfg
# asks for the directory (typed into the window; a letter outside code page 437 is refused with a
# notice), lists the cartridges of a directory that holds
# fixture cartridges under long names, and Down and Enter load the second one, whose facts block
# then shows; the directory is remembered with a backslash, and a second run goes straight to the
# chooser, where Esc ends the program in text mode.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

for cart in attributes scroll sprites; do
    [ -f "$E2E_BUILD/carts/$cart.nes" ] || e2e_skip "$E2E_BUILD/carts/$cart.nes is not built (ca65/ld65 missing?)"
done
[ -x "$E2E_BUILD/virlop-run" ] || e2e_skip "$E2E_BUILD/virlop-run is not built"
command -v python3 >/dev/null 2>&1 || e2e_skip "python3 is not installed (it reads the text screen back)"

e2e_start

# Names that do not fit 8.3: blanks, capitals, several dots, an extension in capitals. Sorted
# without regard to case they come in this order, as their aliases do; the second is scroll.nes.
roms="$E2E_TMP/roms"
mkdir -p "$roms"
cp "$E2E_BUILD/carts/attributes.nes" "$roms/Attributes Demo.nes"
cp "$E2E_BUILD/carts/scroll.nes" "$roms/My Scroll Test.v2.nes"
cp "$E2E_BUILD/carts/sprites.nes" "$roms/sprites.8x8.final.NES"
echo "not a cartridge" >"$roms/notes.txt"
initials=(A M S)

run="$E2E_TMP/chooser"
e2e_run_dir "$run"
printf -- '-\n' >"$run/virlop.cfg"

# Waits until text row ROW of the screen holds TEXT from column COLUMN on; the capture stays in NAME.
wait_text() {
    local name=$1 row=$2 column=$3 text=$4 what=$5 attempt line=
    for ((attempt = 0; attempt < 100; attempt++)); do
        kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended before $what appeared"
        e2e_capture "$name" 0 $E2E_TEXT_TOP 640 400
        line=$(e2e_text_read "$name" "$row")
        [ "${line:column-1:${#text}}" = "$text" ] && return 0
        sleep 0.2
    done
    e2e_fail "$what never appeared: row $row reads \"$line\""
}

# The chooser's picture on page 0: the frame in colours 4 on 7 (shown red on light grey), the
# cartridges in window rows 1 to 3, the highlighted one in 15 on 15 and the others in 1 on 15
# (background 15 shows as 7), and only the fill below them.
check_chooser() {
    local name=$1 highlighted=$2 r row line entry ink
    line=$(e2e_text_read "$name" 2)
    [ "${line:11:31}" = "▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓" ] || e2e_fail "no border line at row 2, column 12: \"$line\""
    [ "$(e2e_text_colours "$name" 2 12)" = "AA0000 AAAAAA" ] || e2e_fail "the border is not in colours 4 on 7"
    [ "${line:45:11}" = "VIRLOP 0.12" ] || e2e_fail "no menu title at row 2, column 46: \"$line\""
    line=$(e2e_text_read "$name" 4)
    [ "${line:45:35}" = "(Q)uit                        (ESC)" ] || e2e_fail "no quit line at row 4: \"$line\""
    for r in 1 2 3 4; do
        row=$((r + 2))
        line=$(e2e_text_read "$name" $row)
        [ "${line:11:1}${line:41:1}" = "▓▓" ] || e2e_fail "no side line at row $row: \"$line\""
        entry=${line:13:12}
        entry=${entry%%[▒▓ ]*}
        ink=$(e2e_text_colours "$name" $row 14)
        if [ $r -le 3 ]; then
            [[ "$entry" =~ ^${initials[r - 1]}[A-Z0-9_~]{0,7}\.NES$ ]] ||
                e2e_fail "window row $r shows \"$entry\", not a short name of the cartridge beginning with ${initials[r - 1]}"
            if [ $r -eq "$highlighted" ]; then
                [ "$ink" = "FFFFFF AAAAAA" ] || e2e_fail "highlighted row $r is in $ink, not 15 on 15"
            else
                [ "$ink" = "0000AA AAAAAA" ] || e2e_fail "row $r is in $ink, not 1 on 15"
            fi
        else
            [ "${line:12:29}" = "▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒▓▒" ] || e2e_fail "row $row past the list is not the fill alone: \"$line\""
        fi
    done
    line=$(e2e_text_read "$name" 22)
    [ "${line:13:5}" = "*.nes" ] || e2e_fail "no pattern at row 22, column 14: \"$line\""
}

# --- First run: the question, the typed answer, the listing.
e2e_start_virlop "$run"
wait_text ask 3 1 "->" "the prompt for the ROM directory"
[ "$(e2e_text_read ask 1)" = "$(printf '%-80s' "Welcome to VIRLOP 0.12")" ] || e2e_fail "no welcome line: \"$(e2e_text_read ask 1)\""
[ "$(e2e_text_read ask 2)" = "$(printf '%-80s' "FULL Path to your NES rom files (*.NES):")" ] ||
    e2e_fail "no question for the path: \"$(e2e_text_read ask 2)\""
[ "$(e2e_text_colours ask 1 1)" = "AA0000 000000" ] || e2e_fail "the welcome line is not in colour 4"

# A letter code page 437 lacks is left out, and the screen says so below the prompt, which comes
# again for the answer.
e2e_type "ж"
wait_text untypable 4 1 "That letter is not in code page 437; virlop.cfg may be written by hand in UTF-8" \
    "the notice of a letter that cannot be typed"
[ "$(e2e_text_read untypable 3)" = "$(printf '%-80s' "->")" ] || e2e_fail "the prompt row shows \"$(e2e_text_read untypable 3)\""
e2e_type "$roms"
wait_text typed 5 3 "$roms" "the echo of the typed directory"
e2e_keys Return
wait_text list 2 46 "VIRLOP 0.12" "the chooser"
check_chooser list 1

e2e_keys Down
moved=0
for ((attempt = 0; attempt < 50 && moved == 0; attempt++)); do
    e2e_capture down 0 $E2E_TEXT_TOP 640 400
    [ "$(e2e_text_colours down 4 14)" = "FFFFFF AAAAAA" ] && moved=1 || sleep 0.2
done
[ $moved -eq 1 ] || e2e_fail "Down did not move the highlight to window row 2"
check_chooser down 2

# --- Enter: the second cartridge loads; its facts block is the one the runner draws for it.
e2e_keys Return
"$E2E_BUILD/virlop-run" --dir "$E2E_TMP/runner" --instructions 1 --screenshot "$E2E_TMP/facts.png" \
    "$E2E_BUILD/carts/scroll.nes" >/dev/null 2>&1 || e2e_fail "virlop-run failed on scroll.nes"
"$E2E_BUILD/virlop-run" --dir "$E2E_TMP/runner" --instructions 1 --screenshot "$E2E_TMP/other.png" \
    "$E2E_BUILD/carts/attributes.nes" >/dev/null 2>&1 || e2e_fail "virlop-run failed on attributes.nes"
facts_of() {
    convert "$1" -crop 160x56+280+1 +repage -depth 8 txt:- |
        awk -F'[,: ]+' 'NR > 1 { print $1 + 280, $2 + 1, substr($0, index($0, "#") + 1, 6) }'
}
facts_of "$E2E_TMP/facts.png" >"$E2E_TMP/facts.expected"
facts_of "$E2E_TMP/other.png" >"$E2E_TMP/other.expected"
! cmp -s "$E2E_TMP/facts.expected" "$E2E_TMP/other.expected" || e2e_fail "the two cartridges' facts blocks do not differ"
loaded=0
for ((attempt = 0; attempt < 100 && loaded == 0; attempt++)); do
    kill -0 "$E2E_VIRLOP_PID" 2>/dev/null || e2e_fail "virlop ended instead of loading the cartridge"
    e2e_capture facts 280 1 160 56
    [ "$(e2e_count facts FF55FF 280 1 340 56)" -gt 100 ] && loaded=1 || sleep 0.2
done
[ $loaded -eq 1 ] || e2e_fail "no facts labels in colour 13 at x 280..340, y 1..56"
cmp -s "$E2E_TMP/facts.txt" "$E2E_TMP/facts.expected" ||
    e2e_fail "the facts block is not that of the second cartridge (My Scroll Test.v2.nes)"

e2e_keys q
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "q ended with status $E2E_STATUS, not 0"
printf '%s\\\n' "$roms" >"$E2E_TMP/cfg.expected"
cmp -s "$run/virlop.cfg" "$E2E_TMP/cfg.expected" ||
    e2e_fail "virlop.cfg holds \"$(cat "$run/virlop.cfg")\", not the typed directory and a backslash"

# --- Second run: no question; the chooser comes up by itself, and Esc ends in text mode.
e2e_start_virlop "$run"
wait_text again 2 46 "VIRLOP 0.12" "the chooser in the second run"
check_chooser again 1
e2e_keys Escape
e2e_wait_exit 30
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "Esc in the chooser ended with status $E2E_STATUS, not 0"
grep -q '(Q)uit                        (ESC)' "$E2E_TMP/chooser.stdout" ||
    e2e_fail "the chooser's text was not left on the terminal"
! grep -q 'FULL Path' "$E2E_TMP/chooser.stdout" || e2e_fail "the second run asked for the directory again"
cmp -s "$run/virlop.cfg" "$E2E_TMP/cfg.expected" || e2e_fail "the second run changed virlop.cfg"
echo "PASSED"
