// What a run's end comes to, and the exit status it gives: one pure function of the verdict, in
// the order of the exit status table (a signal first, then a file or the program failing, the
// clock standing still, a check that failed).
#pragma once

struct RunVerdict {
    int signal = 0;                  // the signal that ended the run, 0 for none
    bool fileFailed = false;         // a file the run writes (trace, picture, report, standard
                                     // output) could not be written whole
    bool errorExit = false;          // the program's error exit, or the image refused
    bool clockStood = false;         // the frames asked did not come within their instructions
    bool resultFailed = false;       // the test result not 0 or never come, or an undecoded
                                     // opcode met under --fail-on-unimplemented
    bool expectationsFailed = false; // the screen or memory not as expected
};

constexpr int ExitStatusOf(const RunVerdict& verdict) {
    if (verdict.signal != 0) return 128 + verdict.signal;
    if (verdict.fileFailed || verdict.errorExit) return 1;
    if (verdict.clockStood) return 4;
    if (verdict.resultFailed || verdict.expectationsFailed) return 3;
    return 0;
}
