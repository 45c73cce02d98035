#!/bin/bash
# Interrupt, terminate and hang-up end the window program with status 128 + the signal's number,
# whether it waits in the banner or runs the busy loop, and the memory files keep what the run
# wrote; the headless runner ends the same way. A FIFO nobody writes into, as the cartridge, holds
# no signal off. No display at all: one line naming virlop-run,
# status 1, at once. --help, --version and a usage error end before anything else happens.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The bytes of MEMORY.VRL at $C000: the loader put the cartridge's program there.
program_bytes() {
    od -A n -t x1 -j $((0xC000)) -N 3 "$1/MEMORY.VRL" | tr -d ' \n'
}

e2e_start
[ -x "$E2E_BUILD/virlop-run" ] || e2e_skip "$E2E_BUILD/virlop-run is not built"

# --- The command line, before any window.
out="$E2E_TMP/cli"
mkdir -p "$out"
(cd "$out" && "$E2E_VIRLOP" --version >version.stdout 2>version.stderr) || e2e_fail "virlop --version failed"
[ "$(cat "$out/version.stdout")" = "VIRLOP 0.12" ] || e2e_fail "virlop --version says \"$(cat "$out/version.stdout")\""
(cd "$out" && "$E2E_VIRLOP" --help >help.stdout 2>help.stderr) || e2e_fail "virlop --help failed"
for word in "Usage: virlop" "F9" "vrl.dat" "virlop.cfg" "MEMORY.VRL" "virlop-run"; do
    grep -qF -- "$word" "$out/help.stdout" || e2e_fail "virlop --help does not mention $word"
done
# Each usage error: the words given, then the line that names the offending word.
while IFS='|' read -r words line; do
    status=0
    # shellcheck disable=SC2086 # the words are split on purpose
    (cd "$out" && "$E2E_VIRLOP" $words >bogus.stdout 2>bogus.stderr) || status=$?
    [ $status -eq 2 ] || e2e_fail "\"virlop $words\" ended with status $status, not 2"
    [ "$(head -n 1 "$out/bogus.stderr")" = "$line" ] ||
        e2e_fail "\"virlop $words\" said \"$(head -n 1 "$out/bogus.stderr")\", not \"$line\""
    [ "$(tail -n +2 "$out/bogus.stderr")" = "Try 'virlop --help' for more information." ] ||
        e2e_fail "the usage error ends with \"$(tail -n +2 "$out/bogus.stderr")\", not the one hint line"
done <<'CASES'
--bogus game.nes|virlop: unknown option --bogus
game.nes --bogus|virlop: unknown option --bogus
-x game.nes|virlop: unknown option -x
--help=yes|virlop: option --help takes no value
CASES
# --help and --version that cannot be written: status 1 and the line that says why.
if [ -w /dev/full ]; then
    for option in --help --version; do
        status=0
        (cd "$out" && "$E2E_VIRLOP" $option >/dev/full 2>full.stderr) || status=$?
        [ $status -eq 1 ] && [ "$(cat "$out/full.stderr")" = "virlop: standard output: No space left on device" ] ||
            e2e_fail "virlop $option >/dev/full ended with status $status: $(cat "$out/full.stderr")"
    done
    rm -f "$out/full.stderr"
fi
[ "$(ls -A "$out" | sort | tr '\n' ' ')" = "bogus.stderr bogus.stdout help.stderr help.stdout version.stderr version.stdout " ] ||
    e2e_fail "the command line alone left files: $(ls -A "$out")"

# --- No display: one line, status 1, nothing made (the user's directory included).
status=0
(cd "$out" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$E2E_TMP/nohome" timeout 20 "$E2E_VIRLOP" game.nes \
    >nodisplay.stdout 2>nodisplay.stderr) || status=$?
[ $status -eq 1 ] || e2e_fail "without a display virlop ended with status $status, not 1"
[ "$(wc -l <"$out/nodisplay.stderr")" -eq 1 ] && grep -q 'virlop-run' "$out/nodisplay.stderr" ||
    e2e_fail "without a display the one line naming virlop-run is missing: $(cat "$out/nodisplay.stderr")"
status=0
(cd "$out" && SDL_VIDEODRIVER=offscreen timeout 20 "$E2E_VIRLOP" game.nes >offscreen.stdout 2>offscreen.stderr) ||
    status=$?
[ $status -eq 1 ] && grep -q 'virlop-run' "$out/offscreen.stderr" ||
    e2e_fail "with SDL's offscreen driver virlop ended with status $status: $(cat "$out/offscreen.stderr")"
# A display that cannot be reached (Xvfb's number plus 100 is nobody's): SDL's offscreen driver is
# never taken instead.
status=0
(cd "$out" && DISPLAY=":$((${DISPLAY#:} + 100))" HOME="$E2E_TMP/nohome" timeout 20 "$E2E_VIRLOP" game.nes \
    >unreachable.stdout 2>unreachable.stderr) || status=$?
[ $status -eq 1 ] && [ "$(wc -l <"$out/unreachable.stderr")" -eq 1 ] && grep -q 'virlop-run' "$out/unreachable.stderr" ||
    e2e_fail "with an unreachable display virlop ended with status $status: $(cat "$out/unreachable.stderr")"
[ ! -e "$E2E_TMP/nohome" ] || e2e_fail "without a display the user's directory was made"

# --- In the banner's waits (three seconds of them): nothing is opened yet.
for signal in TERM INT; do
    dir="$E2E_TMP/banner-$signal"
    e2e_run_dir "$dir"
    e2e_loop_cartridge "$dir/loop.nes"
    e2e_start_virlop "$dir" loop.nes
    kill -s "$signal" "$E2E_VIRLOP_PID"
    e2e_wait_exit 10
    expected=$((128 + $(kill -l "$signal")))
    [ "$E2E_STATUS" -eq "$expected" ] || e2e_fail "SIG$signal in the banner ended with status $E2E_STATUS, not $expected"
    [ ! -e "$dir/MEMORY.VRL" ] || e2e_fail "SIG$signal in the banner: MEMORY.VRL was made before the cartridge was opened"
done

# --- In the busy loop, pacing off (F9): the memory files stay whole and keep the program.
for signal in TERM INT HUP; do
    dir="$E2E_TMP/loop-$signal"
    e2e_run_dir "$dir"
    e2e_loop_cartridge "$dir/loop.nes"
    e2e_start_virlop "$dir" loop.nes
    e2e_keys space F9
    e2e_wait_title running 30
    kill -s "$signal" "$E2E_VIRLOP_PID"
    e2e_wait_exit 10
    expected=$((128 + $(kill -l "$signal")))
    [ "$E2E_STATUS" -eq "$expected" ] || e2e_fail "SIG$signal in the loop ended with status $E2E_STATUS, not $expected"
    [ "$(stat -c %s "$dir/MEMORY.VRL")" -eq 65536 ] || e2e_fail "SIG$signal: MEMORY.VRL does not hold 64 KiB"
    [ "$(program_bytes "$dir")" = 4c00c0 ] || e2e_fail "SIG$signal: MEMORY.VRL lost the program at \$C000"
done

# --- Blocked opening a FIFO that nobody writes into as the cartridge: a signal still ends it.
dir="$E2E_TMP/fifo"
e2e_run_dir "$dir"
mkfifo "$dir/fifo.nes"
e2e_start_virlop "$dir" fifo.nes
e2e_keys space
sleep 2
kill -s TERM "$E2E_VIRLOP_PID"
e2e_wait_exit 10
[ "$E2E_STATUS" -eq 143 ] || e2e_fail "SIGTERM while opening a FIFO ended with status $E2E_STATUS, not 143"
[ -p "$dir/fifo.nes" ] || e2e_fail "the FIFO is gone"

# --- The headless runner without a limit runs until a signal ends it.
for signal in TERM INT; do
    dir="$E2E_TMP/runner-$signal"
    mkdir -p "$dir"
    e2e_loop_cartridge "$dir/loop.nes"
    (cd "$dir" && exec timeout -s KILL 60 "$E2E_BUILD/virlop-run" --dir run loop.nes) \
        >"$E2E_TMP/runner-$signal.stdout" 2>"$E2E_TMP/runner-$signal.stderr" &
    E2E_VIRLOP_PID=$!
    for ((attempt = 0; attempt < 100; attempt++)); do
        [ "$(program_bytes "$dir/run" 2>/dev/null)" = 4c00c0 ] && break
        sleep 0.1
    done
    [ "$(program_bytes "$dir/run")" = 4c00c0 ] || e2e_fail "the runner never loaded the cartridge"
    # timeout passes the signal on to the runner and ends with the runner's status.
    kill -s "$signal" "$E2E_VIRLOP_PID"
    e2e_wait_exit 10
    expected=$((128 + $(kill -l "$signal")))
    [ "$E2E_STATUS" -eq "$expected" ] || e2e_fail "SIG$signal ended the runner with status $E2E_STATUS, not $expected"
    [ "$(program_bytes "$dir/run")" = 4c00c0 ] || e2e_fail "SIG$signal: the runner's MEMORY.VRL lost the program"
done
echo "PASSED"
