// The checks that judge a run's end: the test-result protocol's verdict, the undecoded opcode that
// --fail-on-unimplemented forbids, and the expectations of screen and memory.
#pragma once

#include "outputs.h"
#include "plan.h"
#include "session.h"

// Text as one line for a message: control characters become blanks, runs of blanks one, bytes
// outside ASCII '?', cut after 200 characters with "...".
std::string OneLine(const std::string& text);

// The status the test result and --fail-on-unimplemented give (0 or 3); the protocol's text goes
// to standard output (unless the report does), a result other than 0 and a run that gave no result
// say so on standard error.
int JudgeResult(const RunPlan& plan, const Session& session, StopReason why);

// The picture expectation (read before the run): the number of differing pixels (-1 for another
// size), with a line on standard error and the diff picture (--diff) written on a mismatch.
// Throws RunFileError.
int CompareScreen(const RunPlan& plan, const RgbPicture& expected, const RgbPicture& screen);

// Every expectation (hash, picture, memory); a line on standard error for each that fails.
// Gives whether all hold. Throws RunFileError (a diff picture that cannot be written).
bool CheckExpectations(const RunPlan& plan, const PlanInputs& inputs, const Display& display,
                       const RunEnd& end);
