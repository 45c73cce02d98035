// Our cartridges for what third-party test suites meet in the runner: thousands of distinct
// undecoded opcodes, a test that asks for the reset button, one that never reports, and one that
// fails with a code and a text. Each run gives its status, its line on standard error, and its
// report as the only thing on standard output.
#include <nlohmann/json.hpp>

#include "labels.h"
#include "test_support.h"

namespace {

using nlohmann::json;

int LabelIn(const std::string& cart, const std::string& name) {
    std::string path = CartPath(cart);
    std::optional<int> address =
        AddressOfLabel(ReadLabelFile(path.substr(0, path.size() - 4) + ".lbl"), name);
    EXPECT_TRUE(address.has_value()) << name;
    return address.value_or(-1);
}

std::string Hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

struct RunnerCarts : testing::Test {
    TempDirectory directory;

    // A run with --report -, whose standard output must be the JSON object alone.
    json RunReported(const std::string& arguments, ProgramRun& run) {
        run = RunCommand(directory.path(), BuildPath("virlop-run"),
                         "--dir run --hash --peek 6000:4 --report - " + arguments);
        try {
            return json::parse(run.out);
        } catch (const json::exception& error) {
            ADD_FAILURE() << "standard output is not one JSON object: " << error.what() << "\n" << run.out;
            return json::object();
        }
    }
};

TEST_F(RunnerCarts, TestCartridgesGiveTheirStatusLineAndReport) {
    struct Case {
        std::string cart, arguments;
        int status;
        std::string err;
        json result; // test_rom.result
        int statusByte;
        std::string text;
        int resets;
        int64_t frames; // the frames run, or -1 for fewer than 30
    };
    const Case cases[] = {
        {"test_reset", "--test-rom", 0, "", 0, 0, "Passed after reset", 1, -1},
        {"test_fail", "--test-rom", 3, "virlop-run: test result $05: Branch timing Failed #5\n", 5, 5,
         "Branch timing\n\nFailed #5\n", 0, -1},
        // The default limit of 30 emulated seconds, and --frames over it.
        {"test_silent", "--test-rom", 3,
         "virlop-run: the test gave no result before the run ended: $80, still running: \"B5 still "
         "testing\"\n",
         nullptr, 0x80, "B5 still testing", 0, 1800},
        {"test_silent", "--test-rom --frames 10", 3,
         "virlop-run: the test gave no result before the run ended: $80, still running: \"B5 still "
         "testing\"\n",
         nullptr, 0x80, "B5 still testing", 0, 10},
        // Ended before the reset it asked for.
        {"test_reset", "--test-rom --frames 5", 3,
         "virlop-run: the test gave no result before the run ended: $81, waiting for the reset button: "
         "\"stage 1\"\n",
         nullptr, 0x81, "stage 1", 0, 5},
        // No signature at all.
        {"cpu_bound", "--test-rom --frames 3", 3,
         "virlop-run: the test gave no result before the run ended: no signature at $6001\n", nullptr, -1, "",
         0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cart + " " + c.arguments);
        ProgramRun run;
        json report = RunReported(c.arguments + " " + Quoted(CartPath(c.cart)), run);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(report["status"], c.status);
        EXPECT_EQ(report["end"], c.result.is_null() ? "limit" : "test-rom");
        EXPECT_EQ(report["test_rom"]["result"], c.result);
        if (c.statusByte < 0) {
            EXPECT_TRUE(report["test_rom"]["status"].is_null());
        } else {
            EXPECT_EQ(report["test_rom"]["status"], c.statusByte);
        }
        EXPECT_EQ(report["test_rom"]["text"], c.text);
        EXPECT_EQ(report["test_rom"]["resets"], c.resets);
        if (c.frames < 0) {
            EXPECT_LT(report["frames"].get<int64_t>(), 30);
        } else {
            EXPECT_EQ(report["frames"], c.frames);
        }
        EXPECT_EQ(report["screen_hash"].get<std::string>().size(), 16u);
        ASSERT_EQ(report["peek"].size(), 1u);
        if (c.statusByte >= 0) {
            EXPECT_EQ(report["peek"][0]["bytes"].get<std::string>().substr(2), "DEB061")
                << "the peek is a field";
        }
    }
}

// $81 is followed by a reset 6 frames after it was seen: the first stage's text, the wait, then the
// second stage's result, with the memory kept across the reset.
TEST_F(RunnerCarts, TheResetComesSixFramesAfterItWasAskedFor) {
    ProgramRun run;
    json early = RunReported("--test-rom --frames 8 " + Quoted(CartPath("test_reset")), run);
    EXPECT_EQ(early["test_rom"]["status"], 0x81) << "$81 is seen at frame 3 or 4; the reset is not due yet";
    json later = RunReported("--test-rom --frames 11 " + Quoted(CartPath("test_reset")), run);
    EXPECT_EQ(later["test_rom"]["resets"], 1);
    EXPECT_EQ(later["test_rom"]["result"], 0);
    ProgramRun plain = RunCommand(directory.path(), BuildPath("virlop-run"),
                                  "--dir run --frames 40 --report r.json " + Quoted(CartPath("test_reset")));
    EXPECT_EQ(plain.status, 0) << "without --test-rom nobody presses reset";
    EXPECT_EQ(json::parse(ReadText(directory / "r.json"))["test_rom"], nullptr);
}

// Thousands of distinct undecoded addresses: each opcode said once with its count at the end, the
// report's list bounded, and every meeting counted.
TEST_F(RunnerCarts, ThousandsOfUndecodedAddressesStayCheapAndBounded) {
    ProgramRun run;
    json report = RunReported(RunnerFrames(300) + " " + Quoted(CartPath("undecoded_many")), run);
    ASSERT_EQ(run.status, 0) << run.err;
    int64_t meetings = report["undecoded_meetings"];
    EXPECT_GT(meetings, 32 * 290);
    EXPECT_EQ(meetings % 32, 0) << "whole blocks of 32";
    EXPECT_EQ(report["undecoded_pairs"], 4096);
    ASSERT_EQ(report["undecoded"].size(), 256u);
    EXPECT_EQ(report["undecoded"][0]["address"], LabelIn("undecoded_many", "Block1"))
        << "frame 1 runs block 1";
    int64_t listed = 0;
    for (const json& pair : report["undecoded"]) {
        EXPECT_EQ(pair["opcode"], 2);
        listed += pair["count"].get<int64_t>();
    }
    EXPECT_GE(listed, 256 * 2) << "300 frames run most blocks twice";
    std::string first = Hex4(LabelIn("undecoded_many", "Block1"));
    EXPECT_EQ(run.err, "virlop-run: unimplemented opcode $02 at $" + first + "; left step mode\n" +
                           "virlop-run: unimplemented opcode $02 met " + std::to_string(meetings) +
                           " times at 4096 addresses\n");
}

} // namespace
