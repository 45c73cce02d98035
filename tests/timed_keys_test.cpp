// The runner's timed key notation: groups of keys and the frame each waits for.
#include "test_support.h"
#include "timed_keys.h"

namespace {

TEST(TimedKeys, GroupsWaitForTheirFrames) {
    struct Case {
        const char* text;
        std::vector<TimedKeys> groups;
    };
    const Case cases[] = {
        {"", {{0, {}}}},
        {"zx", {{0, {'z', 'x'}}}},
        {"z{frame 10}x", {{0, {'z'}}, {10, {'x'}}}},
        {"{frame 10}{right}{wait 5}{right}", {{0, {}}, {10, {KeyRight}}, {15, {KeyRight}}}},
        {"{wait 3}v{wait 3}v", {{0, {}}, {3, {'v'}}, {6, {'v'}}}},
        // A frame already reached lets its keys go with the group before.
        {"{frame 10}a{frame 4}b{frame 10}c", {{0, {}}, {10, {'a', 'b', 'c'}}}},
        {"{frame 0}a{wait 0}b", {{0, {'a', 'b'}}}},
        {"{{frame 2}", {{0, {'{', 'f', 'r', 'a', 'm', 'e', ' ', '2', '}'}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TimedKeys> groups = ParseTimedKeys(c.text);
        ASSERT_EQ(groups.size(), c.groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].frame, c.groups[i].frame) << i;
            EXPECT_EQ(groups[i].keys, c.groups[i].keys) << i;
        }
    }
    for (const char* bad : {"{frame}", "{frame -2}", "{wait 1x}", "{frame 3", "{wait 99999999999999999999}"})
        EXPECT_THROW(ParseTimedKeys(bad), ServiceFailure) << bad;
}

TEST(TimedKeys, AKeyFileDropsLineEndsAndComments) {
    std::vector<TimedKeys> script =
        ParseTimedKeys("# start\r\nz{wait 2}  # A\nz\n\n{frame 9}q", KeyText::File);
    ASSERT_EQ(script.size(), 3u);
    EXPECT_EQ(script[1].frame, 2);
    EXPECT_EQ(script[1].keys, (std::vector<uint16_t>{' ', ' ', 'z'}));
    EXPECT_EQ(script[2].frame, 9);
    EXPECT_EQ(script[2].keys, (std::vector<uint16_t>{'q'}));
    // In an option '#' and line ends are keys like any other.
    EXPECT_EQ(ParseTimedKeys("#\n")[0].keys, (std::vector<uint16_t>{'#', '\n'}));
}

// A {wait} in a second text counts from the last group of the first: an option and a key file run
// as one script.
TEST(TimedKeys, ASecondTextGoesOnFromTheFirst) {
    std::vector<TimedKeys> script;
    AddTimedKeys(script, "a{frame 5}b", KeyText::Option);
    AddTimedKeys(script, "{wait 3}c # d\n", KeyText::File);
    ASSERT_EQ(script.size(), 3u);
    EXPECT_EQ(script[2].frame, 8);
    EXPECT_EQ(script[2].keys, (std::vector<uint16_t>{'c', ' '}));
}

// A fault names the line of a key file and shows a short, printable piece of the text: a binary file
// never puts its bytes into the message.
TEST(TimedKeys, FaultsSayWhereAndShowOnlyPrintableText) {
    std::string binary = "ab\n{\x01\x02" + std::string(300, '\xFF');
    const std::pair<std::string, std::string> cases[] = {
        {"z\n\n{nokey}", "line 3: unknown key name {nokey}"},
        {"# {frame 3\n{frame 3", "line 2: unfinished key name {frame 3"},
        {"{wait x}", "line 1: {wait} takes a number of frames, not \"x\""},
        {binary, "line 2: unfinished key name {\\x01\\x02" +
                     [] {
                         std::string shown;
                         for (int i = 0; i < 22; ++i)
                             shown += "\\xFF";
                         return shown;
                     }() +
                     "..."},
        {"{" + std::string(1000, 'x') + "}", "line 1: unknown key name {" + std::string(24, 'x') + "...}"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(reason);
        try {
            ParseTimedKeys(text, KeyText::File);
            ADD_FAILURE() << "no fault";
        } catch (const ServiceFailure& failure) {
            EXPECT_EQ(failure.reason, reason);
        }
    }
}

// The groups whose frame has come go to the keyboard's script in order, once each, and the next
// one to wait is where the count goes on from.
TEST(TimedKeys, LetGoWhenTheirFrameComes) {
    std::vector<TimedKeys> script = ParseTimedKeys("a{frame 2}b{wait 0}{frame 3}c{frame 5}de");
    ASSERT_EQ(script.size(), 4u);
    Keyboard keyboard;
    struct Step {
        int64_t frame;
        size_t next;
        std::deque<KeyCode> script;
    } steps[] = {
        {0, 1, {'a'}},
        {1, 1, {'a'}},
        {3, 3, {'a', 'b', 'c'}},
        {4, 3, {'a', 'b', 'c'}},
        {9, 4, {'a', 'b', 'c', 'd', 'e'}},
        {10, 4, {'a', 'b', 'c', 'd', 'e'}},
    };
    size_t next = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.frame);
        next = LetDueKeysGo(script, next, step.frame, keyboard);
        EXPECT_EQ(next, step.next);
        EXPECT_EQ(keyboard.script, step.script);
    }
}

} // namespace
