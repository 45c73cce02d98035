// --suite FILE.toml: many runs of the runner, each a [[case]] table whose keys are the long
// options of one run (a repeatable option takes an array of strings; paths count from the suite
// file; a [defaults] table gives keys for every case). Each case runs as a runner of its own, from
// a fresh machine in a directory of its own under --dir, up to --jobs at once; it ends by its own
// bounds (a case must have frames, instructions, call or test-rom), never by the suite's clock.
// The suite gives TAP on standard output (or its JSON with --report -) and JUnit XML (--junit).
#pragma once

// Whether the command line asks for a suite (--suite anywhere in it).
bool IsSuiteCommand(int argc, char** argv);

// Runs the suite; gives the exit status: 0 every case passed, 3 one or more failed, 1 an output
// that cannot be written, 2 a usage error (a bad suite file names its file, line and key), 128 + n
// a signal (the cases running are ended by it too).
int RunSuite(int argc, char** argv);
