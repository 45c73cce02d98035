/*
 * Checks the key queue, the key notation, waits, line input and the command tail without building
 * a whole Machine. Keys get in through PushKey, to the queue, or through ScriptKeys, to the
 * script, and PollKey takes them out. AttachHost installs counting callbacks, which show when
 * polls and waits turn to the host and let a key arrive in the middle of a wait.
 */
#include <memory>

#include "test_support.h"

namespace {

// The flag decides how waits behave: scripted ones return or fail at once, live ones go on until a
// key comes or the time is over.
std::unique_ptr<Platform> MakePlatform(bool scripted) {
    auto platform = std::make_unique<Platform>();
    InitDisplay(platform->display);
    platform->keyboard.scripted = scripted;
    return platform;
}

void ScriptKeys(Platform& platform, const std::string& keys) {
    for (KeyCode key : ParseKeyNotation(keys))
        platform.keyboard.script.push_back(key);
}

struct HostCounts {
    int ticks = 0;
    int idles = 0;
    Keyboard* pushTo = nullptr; // idle pushes this key once
    KeyCode keyToPush = NoKey;
};

void CountTick(void* context) {
    ++static_cast<HostCounts*>(context)->ticks;
}
void IdleAndMaybePush(void* context) {
    auto* counts = static_cast<HostCounts*>(context);
    ++counts->idles;
    // Clearing the key after the push keeps later idles from delivering it again; the scripted
    // wait test needs this for its last wait to run out of keys.
    if (counts->pushTo != nullptr && counts->keyToPush != NoKey) {
        PushKey(*counts->pushTo, counts->keyToPush);
        counts->keyToPush = NoKey;
    }
}

// The platform keeps only a pointer, so counts must stay alive while the platform is polled or
// waits. Assigning a new HostCounts to the same object resets it without attaching again.
void AttachHost(Platform& platform, HostCounts& counts) {
    platform.host.context = &counts;
    platform.host.tick = CountTick;
    platform.host.idle = IdleAndMaybePush;
}

} // namespace

TEST(KeyboardQueue, HoldsFifteenKeysAndDropsTheRest) {
    auto platform = MakePlatform(false);
    // Of the twenty keys 'a' to 't', the first fifteen, 'a' to 'o', stay in order and the newest
    // five are lost.
    for (int key = 'a'; key < 'a' + 20; ++key)
        PushKey(platform->keyboard, key);
    for (int key = 'a'; key < 'a' + 15; ++key) // the BIOS's fifteen keys
        EXPECT_EQ(PollKey(*platform), key);
    EXPECT_EQ(PollKey(*platform), NoKey);
    PushKey(platform->keyboard, KeyUp); // the ring wraps around
    EXPECT_EQ(PollKey(*platform), KeyUp);
}

TEST(KeyboardQueue, TakesQueuedKeysBeforeScriptedOnes) {
    auto platform = MakePlatform(true);
    ScriptKeys(*platform, "xy");
    PushKey(platform->keyboard, 'q');
    EXPECT_EQ(PollKey(*platform), 'q');
    EXPECT_EQ(PollKey(*platform), 'x');
    EXPECT_EQ(PollKey(*platform), 'y');
    EXPECT_EQ(PollKey(*platform), NoKey);
}

TEST(KeyboardQueue, HostTicksEveryTickIntervalPolls) {
    auto platform = MakePlatform(false);
    HostCounts counts;
    AttachHost(*platform, counts);
    for (int poll = 0; poll < 3 * TickInterval; ++poll)
        PollKey(*platform);
    EXPECT_EQ(counts.ticks, 3);
}

TEST(KeyboardNotation, NamesAndCharactersRoundTrip) {
    struct Case {
        const char* text;
        std::vector<KeyCode> keys;
    };
    const Case cases[] = {
        {"ab", {'a', 'b'}},
        {"{enter}{esc}{bs}{tab}", {13, 27, 8, 9}},
        {"{up}{down}{left}{right}", {KeyUp, KeyDown, KeyLeft, KeyRight}},
        {"{pgup}{pgdn}{home}{end}{ins}{del}",
         {KeyPageUp, KeyPageDown, ExtendedKey('G'), ExtendedKey('O'), ExtendedKey('R'), ExtendedKey('S')}},
        {"{f1}{f10}", {ExtendedKey(';'), ExtendedKey('D')}},
        {"{{x}", {'{', 'x', '}'}},
        {"{ext X}", {ExtendedKey('X')}},
    };
    // The way back compares keys, not text, so a name may be spelled differently from the case's
    // text as long as it reads as the same key.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseKeyNotation(c.text), c.keys) << c.text;
        std::string back;
        for (KeyCode key : c.keys)
            back += KeyName(key);
        EXPECT_EQ(ParseKeyNotation(back), c.keys) << back;
    }
    EXPECT_THROW(ParseKeyNotation("{nope}"), ServiceFailure);
    EXPECT_THROW(ParseKeyNotation("{enter"), ServiceFailure);
}

TEST(KeyboardWaits, ScriptedWaitsNeverBlockAndLeaveTheKey) {
    auto platform = MakePlatform(true);
    HostCounts counts;
    AttachHost(*platform, counts);

    WaitForKey(*platform, 2.5); // no key: passes at once and is noted
    EXPECT_EQ(platform->keyboard.waitsSeen, std::vector<double>{2.5});
    // A limit of 0 sets no time limit, so with no key to come the wait must fail instead of
    // passing. Idle runs once over both waits.
    EXPECT_THROW(WaitForKey(*platform, 0), ServiceFailure);
    EXPECT_EQ(counts.idles, 1);

    ScriptKeys(*platform, "k");
    // One 'k' satisfies both waits and is still there for PollKey, since a wait does not take the
    // key. Neither wait is added to waitsSeen, which stays at the one entry from before.
    WaitForKey(*platform, 0);
    WaitForKey(*platform, 1);
    EXPECT_EQ(platform->keyboard.waitsSeen.size(), 1u);
    EXPECT_EQ(PollKey(*platform), 'k');

    counts.pushTo = &platform->keyboard; // a tool pushing the key the wait asks for
    counts.keyToPush = 'z';
    WaitForKey(*platform, 0);
    EXPECT_EQ(PollKey(*platform), 'z');
    try {
        WaitForKey(*platform, 0);
        FAIL() << "the wait should fail";
    } catch (const ServiceFailure& failure) {
        EXPECT_EQ(failure.operation, "keyboard");
        EXPECT_EQ(failure.reason, "the key script has run out");
    }
}

TEST(KeyboardWaits, LiveWaitsTickUntilAKeyOrTheTimeIsOver) {
    auto platform = MakePlatform(false);
    HostCounts counts;
    AttachHost(*platform, counts);
    WaitForKey(*platform, 0.01); // ends by time
    EXPECT_GT(counts.ticks, 0);
    EXPECT_GT(counts.idles, 0);

    counts = HostCounts{};
    counts.pushTo = &platform->keyboard;
    counts.keyToPush = 'w';
    // With a limit of 0 only a key can end a live wait, so without the push from idle this test
    // would hang.
    WaitForKey(*platform, 0); // ends by the key the host delivers
    EXPECT_EQ(PollKey(*platform), 'w');
}

TEST(KeyboardLineInput, EchoesAndHonoursBackspace) {
    struct Case {
        const char* keys;
        const char* line;
    };
    const Case cases[] = {
        {"ab{bs}c{enter}", "ac"},
        {"{bs}{bs}x{enter}", "x"},
        {"/roms{up}{f1}\\{enter}", "/roms\\"},
        {"{enter}", ""},
    };
    for (const Case& c : cases) {
        auto platform = MakePlatform(true);
        PrintLine(platform->display, "Welcome");
        ScriptKeys(*platform, c.keys);
        EXPECT_EQ(ReadLineFromKeyboard(*platform, "->", ""), c.line) << c.keys;
        std::string row;
        for (int column = 1; column <= 20; ++column)
            row += static_cast<char>(ReadCell(platform->display, 2, column));
        // Trailing blanks are cut, so the row must show just the prompt and the final line:
        // "ab{bs}c" leaves "->ac". Backspaces on an empty line must not eat into the prompt, and
        // extended keys must leave no trace.
        EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), std::string("->") + c.line) << c.keys;
        EXPECT_EQ(platform->display.cursorRow, 3);
        EXPECT_EQ(platform->display.cursorColumn, 1);
    }
}

TEST(KeyboardLineInput, BackspaceStepsBackOverAWrappedRow) {
    auto platform = MakePlatform(true);
    // The empty prompt makes 80 x's fill row 1 exactly, so 'y' lands in row 2, column 1. The first
    // backspace blanks it, the second goes back to row 1, column 80, and 79 x's remain.
    ScriptKeys(*platform, std::string(80, 'x') + "y{bs}{bs}{enter}");
    EXPECT_EQ(ReadLineFromKeyboard(*platform, "", ""), std::string(79, 'x'));
    EXPECT_EQ(ReadCell(platform->display, 1, 80), ' ');
    EXPECT_EQ(ReadCell(platform->display, 1, 79), 'x');
    EXPECT_EQ(ReadCell(platform->display, 2, 1), ' ');
}

TEST(PlatformCommandTail, JoinsArgumentsAndDropsLeadingBlanks) {
    struct Case {
        std::vector<std::string> arguments;
        std::string tail;
    };
    const Case cases[] = {
        {{"virlop"}, ""},
        {{"virlop", "Game.nes"}, "Game.nes"},
        {{"virlop", "  /my roms/A", "b.nes"}, "/my roms/A b.nes"},
        {{"virlop", "", "x"}, "x"},
    };
    for (const Case& c : cases) {
        // The pointers refer to the case's own strings, which outlive the call. No null pointer
        // ends the array, so the count passed along is its only bound.
        std::vector<char*> argv;
        for (const std::string& argument : c.arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        EXPECT_EQ(CommandTail(static_cast<int>(argv.size()), argv.data()), c.tail);
    }
}
