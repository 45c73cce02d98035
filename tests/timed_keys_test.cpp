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
    EXPECT_EQ(KeyFileScript("# start\r\nz{wait 2}  # A\nz\n\n{frame 9}q"), "z{wait 2}  z{frame 9}q");
}

} // namespace
