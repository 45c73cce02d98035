#!/bin/bash
# Runs each fuzz target of a fuzz build for a bounded time on its corpus in fuzz-corpus/NAME,
# seeded from our own cartridges, and prints for each the edges covered and the functions reached.
# A finding (crash, leak, timeout) is written into the corpus folder and fails the run.
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -u
build=$1
seconds=$2
top=$(pwd)
status=0

# The functions that show whether a target reaches the machine, the loader, the listing and the
# tools' parsers.
watched="LoadCartridge ReadRegister WriteRegister ReadJoypad VerticalBlank RenderFrame EnterBreakpoint
ShowDebuggerPanel ToggleJoypadBit DispatchKey DumpState PrintListing ShownNamesOf ResolvePath ReadLine
ParseTimedKeys ParseKeyNotation ParseViceLine ParseDebugLine ParseRange AddressOfLabel ReadPngFile"

# Seeds: our cartridges as they are (the loader), behind a register header and a key script (the
# machine: z and x joypad bits, Up, d draw, s dump, + frame skip, o step mode then p), a ROM
# directory of thousands of long names (the chooser, 5 Down presses), the README's key file and
# the notation's names (the keys), the debug-info and label files the build made for our
# cartridges (the labels; the ranges after their own examples), and our reference pictures.
seed() {
    local name=$1 corpus=$2
    case $name in
    fuzz_loader)
        for cart in "$build"/carts/*.nes; do [ -f "$cart" ] && cp "$cart" "$corpus/seed-$(basename "$cart")"; done ;;
    fuzz_cpu)
        for cart in "$build"/carts/*.nes; do
            [ -f "$cart" ] || continue
            { printf '\x00\x00\x00\x24\x80\x1e\x09zx\xc8ds+bop'; cat "$cart"; } > "$corpus/seed-$(basename "$cart")"
        done ;;
    fuzz_chooser)
        { printf '\x05'; for i in $(seq 1 4000); do echo "long name $i"; done; } > "$corpus/seed-thousands"
        { printf '\x64'; for i in $(seq 1 120); do echo "GAME$i"; done; } > "$corpus/seed-page" ;;
    fuzz_keys)
        sed -n '/<!-- ci-example: tests\/start.keys -->/,/^```$/p' README.md | sed '1,2d;$d' > "$corpus/seed-readme.keys"
        printf '%s' 'zx{enter}{esc}{bs}{tab}{up}{down}{left}{right}{pgup}{pgdn}{home}{end}{ins}{del}{f1}{f10}{other}{ext X}{{' \
            > "$corpus/seed-names"
        printf '%s' '{frame 1}q{wait 0}{frame 9223372036854775807}{wait 1}' > "$corpus/seed-times" ;;
    fuzz_labels)
        for file in "$build"/carts/*.dbg "$build"/carts/*.lbl; do
            [ -f "$file" ] && [ "$(stat -c %s "$file")" -le 65600 ] && cp "$file" "$corpus/seed-$(basename "$file")"
        done ;;
    fuzz_range)
        for range in 'Frame' 'PlayerX:2' 'oam' 'zp' 'stack' 'ppu:3F00:20' '$C000-$C0FF' '0x2000' '0005'; do
            { echo "$range"; [ -f "$build/carts/demo.lbl" ] && cat "$build/carts/demo.lbl"; } > "$corpus/seed-$(echo "$range" | tr -c 'A-Za-z0-9' _)"
        done ;;
    fuzz_png)
        for picture in tests/pictures/*.png; do [ -f "$picture" ] && cp "$picture" "$corpus/seed-$(basename "$picture")"; done ;;
    fuzz_font)
        [ -f "$build/share/virlop/vrl.dat" ] && cp "$build/share/virlop/vrl.dat" "$corpus/seed-vrl.dat" ;;
    esac
}

found=0
for program in "$build"/fuzz_*; do
    [ -x "$program" ] || continue
    found=1
    name=$(basename "$program")
    corpus="$top/fuzz-corpus/$name"
    scratch="$top/$build/scratch-$name"
    log="$top/$build/$name.log"
    mkdir -p "$corpus"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    seed "$name" "$corpus"
    echo "== $name ($seconds s)"
    TMPDIR="$scratch" "$program" -max_total_time="$seconds" -max_len=65600 -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$corpus/" -print_coverage=1 -print_final_stats=1 "$corpus" > "$log" 2>&1
    result=$?
    rm -rf "$scratch"
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    functions=$(grep -c '^COVERED_FUNC:' "$log")
    reached=""
    missed=""
    for function in $watched; do
        if grep -q "^COVERED_FUNC:.*[ :]${function}[[(]" "$log"; then reached="$reached $function"; else missed="$missed $function"; fi
    done
    echo "   edges covered: ${edges:-?}; functions reached: $functions"
    echo "   of the watched, reached:${reached:- none}"
    echo "   not reached:${missed:- none}"
    if [ $result -ne 0 ]; then
        echo "   FINDING (status $result): see $log and the crash-*, leak-* or timeout-* file in $corpus"
        status=1
    fi
done
[ $found -eq 1 ] || echo "make fuzz: no fuzz targets are built yet"
exit $status
