/*
 * Judges a finished run and reports on standard error what failed. JudgeResult turns the test
 * report and the stop reason into an exit status, while CheckExpectations compares hash, picture
 * and memory and carries on after a miss, so one run shows all the failures. Text from the test
 * goes through OneLine before it enters a message on standard error.
 */
#include "checks.h"

#include <cinttypes>
#include <cstdio>

#include "platform/png.h"

std::string OneLine(const std::string& text) {
    constexpr size_t Longest = 200;
    std::string line;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool blank = byte <= ' ' || byte == 0x7F;
        if (blank) {
            // An empty line drops leading blanks, and a space already at the end swallows the rest
            // of a run: "\n a\t\tb " ends as "a b" once the last blank is popped below.
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += byte < 0x80 ? c : '?';
        }
        // The cut happens when the 201st character has been added, so a text of exactly 200 stays
        // whole.
        if (line.size() > Longest) {
            line.resize(Longest);
            return line + "...";
        }
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string TestStatusWords(const TestReport& test) {
    // Without the signature, the status and text are not looked at.
    if (!test.signature) return "no signature at $6001";
    std::string words = "$";
    words += Hex2(test.status);
    if (test.status == 0x80) words += ", still running";
    if (test.status == 0x81) words += ", waiting for the reset button";
    words += ": \"";
    words += OneLine(test.text);
    words += '"';
    return words;
}

int JudgeResult(const RunPlan& plan, const Session& session, StopReason why) {
    int status = 0;
    const TestReport& test = session.Results().test;
    // A delivered result of 0 keeps the status at 0, and any other value gives 3.
    if (why == StopReason::TestResult) {
        if (plan.report != "-") std::printf("%s\n", test.text.c_str());
        if (test.status != 0) {
            std::fprintf(stderr, "virlop-run: test result $%s: %s\n", Hex2(test.status).c_str(),
                         OneLine(test.text).c_str());
            status = 3;
        }
    } else if (plan.testRom && why != StopReason::ErrorExit) {
        std::fprintf(stderr, "virlop-run: the test gave no result before the run ended: %s\n",
                     TestStatusWords(test).c_str());
        status = 3;
    }
    // Applies whether or not the cartridge is a test ROM.
    if (why == StopReason::Undecoded) status = 3;
    return status;
}

int CompareScreen(const RunPlan& plan, const RgbPicture& expected, const RgbPicture& screen) {
    // The sizes must agree before the loop, which indexes both pictures with the same offset.
    if (expected.width != screen.width || expected.height != screen.height) {
        std::fprintf(stderr, "virlop-run: %s is %dx%d, the %s %dx%d\n", plan.expectScreenshot.c_str(),
                     expected.width, expected.height,
                     plan.nesScreen ? "NES picture (--screen nes)" : "screen", screen.width, screen.height);
        return -1;
    }
    int differing = 0;
    RgbPicture diff = screen;
    for (size_t i = 0; i < screen.rgb.size(); i += 3) {
        bool same = screen.rgb[i] == expected.rgb[i] && screen.rgb[i + 1] == expected.rgb[i + 1] &&
                    screen.rgb[i + 2] == expected.rgb[i + 2];
        differing += same ? 0 : 1;
        // Matching pixels are dimmed to a third, (90, 60, 30) becoming (30, 20, 10), and differing
        // ones turn magenta (255, 0, 255) so that they stand out.
        for (int c = 0; c < 3; ++c)
            diff.rgb[i + c] = same ? static_cast<uint8_t>(screen.rgb[i + c] / 3) : (c == 1 ? 0 : 255);
    }
    if (differing > 0) {
        std::fprintf(stderr, "virlop-run: the screen differs from %s in %d pixels\n",
                     plan.expectScreenshot.c_str(), differing);
        if (!plan.diff.empty()) WritePngFile(plan.diff, diff);
    }
    return differing;
}

bool CheckExpectations(const RunPlan& plan, const PlanInputs& inputs, const Display& display,
                       const RunEnd& end) {
    bool hold = true;
    if (plan.expectHash && *plan.expectHash != end.hash) {
        std::fprintf(stderr, "virlop-run: the screen hash is %016" PRIx64 ", not %016" PRIx64 "\n", end.hash,
                     *plan.expectHash);
        hold = false;
    }
    // Both the -1 for another size and a positive pixel count are failures, hence the test against
    // 0 and not for a positive number.
    if (!plan.expectScreenshot.empty() &&
        CompareScreen(plan, inputs.expectedPicture, ScreenPicture(display, plan.nesScreen)) != 0)
        hold = false;
    for (const MemoryExpectation& expectation : inputs.expectations) {
        // The expected range must lie within end.memory, since the iterators are formed without a
        // check here.
        auto from = end.memory.begin() + expectation.address;
        std::vector<uint8_t> found(from, from + static_cast<long>(expectation.bytes.size()));
        if (found != expectation.bytes) {
            std::string place = "$";
            place += Hex4(expectation.address);
            if (!expectation.label.empty()) {
                place += " (";
                place += expectation.label;
                place += ')';
            }
            std::fprintf(stderr, "virlop-run: memory at %s holds %s, not %s\n", place.c_str(),
                         HexBytes(found, "").c_str(), HexBytes(expectation.bytes, "").c_str());
            hold = false;
        }
    }
    return hold;
}
