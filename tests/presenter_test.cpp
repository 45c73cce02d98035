// What the window and the page share, on a clock the test sets: which screens are shown, the
// real-time pacing and its slack, the rate shown, and the host's keys.
#include "presenter.h"

#include "core/machine.h"
#include "core/startup.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Time = PresenterClock::time_point;

struct PresenterTest : testing::Test {
    std::unique_ptr<Machine> machine = MakeMachine();
    Presenter presenter;
    Time start = Time{} + 1000s;

    void SetUp() override { AttachPresenter(presenter, *machine, start); }
    Display& display() { return machine->platform.display; }
};

// A screen is shown when it differs from the one shown last in anything a viewer sees: its mode,
// a pixel, a text cell, or only a palette entry (a fade, colour cycling); and never more often
// than every PresentInterval.
TEST_F(PresenterTest, ShowsEveryChangeAViewerSees) {
    EnterGraphicsMode(display());
    Time now = start + PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "nothing shown yet";
    now += PresentInterval;
    EXPECT_FALSE(PresentDue(presenter, now)) << "the same screen again";

    SetPaletteEntry(display(), 0, 0x3F0000);
    EXPECT_FALSE(PresentDue(presenter, now + PresentInterval / 2)) << "too soon after the last";
    now += PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "a change of the palette alone";
    now += PresentInterval;
    EXPECT_FALSE(PresentDue(presenter, now));

    SetPixel(display(), 639, 479, 5);
    now += PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "one pixel, the last";

    EnterTextMode(display());
    now += PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "the mode";
    now += PresentInterval;
    EXPECT_FALSE(PresentDue(presenter, now));
    display().pages[0].cells[TextRows - 1][TextColumns - 1].character = 'x';
    now += PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "a text cell, the last";
    presenter.mustPresent = true;
    now += PresentInterval;
    EXPECT_TRUE(PresentDue(presenter, now)) << "exposed";
}

// Paced, vertical blank waits for its time every 1/60.1 s; behind by up to a tenth of a second
// the emulation catches up, behind by more it starts afresh from now.
TEST_F(PresenterTest, PacingCatchesUpWithinItsSlack) {
    const auto period =
        std::chrono::duration_cast<PresenterClock::duration>(std::chrono::duration<double>(1 / 60.1));
    std::optional<Time> wait = VerticalBlankWait(presenter, start);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, start + period);
    EXPECT_EQ(VerticalBlankWait(presenter, start + period).value_or(Time{}), start + 2 * period);

    // 99 ms late: no wait, and the frames after it come without one until the time is made up.
    Time late = start + 3 * period + 99ms;
    EXPECT_FALSE(VerticalBlankWait(presenter, late).has_value());
    EXPECT_FALSE(VerticalBlankWait(presenter, late).has_value()) << "still behind: the lost time is made up";

    // More than the slack behind: the pacing starts again from now, and the next frame waits.
    Presenter stalled;
    AttachPresenter(stalled, *machine, start);
    Time stall = start + period + 101ms;
    EXPECT_FALSE(VerticalBlankWait(stalled, stall).has_value());
    EXPECT_EQ(VerticalBlankWait(stalled, stall).value_or(Time{}), stall + period) << "no race after a stall";

    // Unpaced (F9, at the time given), nothing waits; paced again, the time counts from then.
    Time toggled = start + 10s;
    EXPECT_EQ(PressHostKey(presenter, HostKeyOfCode("F9"), false, false, toggled), HostCommand::None);
    EXPECT_FALSE(presenter.paced);
    EXPECT_FALSE(VerticalBlankWait(presenter, toggled).has_value());
    EXPECT_FALSE(VerticalBlankWait(presenter, toggled - 1s).has_value());
    PressHostKey(presenter, HostKeyOfCode("F9"), false, false, toggled);
    EXPECT_TRUE(presenter.paced);
    EXPECT_EQ(VerticalBlankWait(presenter, toggled).value_or(Time{}), toggled + period);
}

// The rate is the vertical blanks of the last second or more, rounded to the nearest whole number,
// shown once a second from the first vertical blank on, then counted afresh.
TEST_F(PresenterTest, TheRateIsRoundedAndCountedAfresh) {
    presenter.paced = false;
    EXPECT_FALSE(RateCaption(presenter, start + 5s).has_value()) << "no vertical blank yet";
    struct Case {
        int blanks;
        std::chrono::milliseconds over;
        const char* rate;
    } cases[] = {{60, 1000ms, "60"}, {599, 10000ms, "60"}, {121, 2000ms, "61"},
                 {1, 1000ms, "1"},   {70, 1400ms, "50"},   {2, 1500ms, "1"}};
    Time now = start + 10s;
    VerticalBlankWait(presenter, now); // the count starts at the first, which it counts
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blanks);
        for (int blank = 1; blank < c.blanks; ++blank)
            VerticalBlankWait(presenter); // flat out after the first: counted without the clock
        EXPECT_FALSE(RateCaption(presenter, now + RateInterval - 1ms).has_value()) << "before a second";
        now += c.over;
        std::optional<std::string> caption = RateCaption(presenter, now);
        ASSERT_TRUE(caption.has_value());
        EXPECT_EQ(*caption, std::string(ProgramTitle) + " - " + c.rate + " fps");
        VerticalBlankWait(presenter, now); // the first of the next count
    }
    presenter.paced = true;
    now += 1s;
    EXPECT_EQ(RateCaption(presenter, now).value_or(""), std::string(ProgramTitle) + " - 1 fps (paced)");
}

// Alt+Enter is full screen as F11 is; a held key repeats what it types but runs no command again.
TEST_F(PresenterTest, CommandsOnceAndKeysThatRepeat) {
    Keyboard& keyboard = machine->platform.keyboard;
    struct Case {
        const char* code;
        bool alt, repeat;
        HostCommand command;
        KeyCode typed; // NoKey: nothing typed
    } cases[] = {
        {"Enter", false, false, HostCommand::None, KeyEnter},
        {"Enter", true, false, HostCommand::ToggleFullScreen, NoKey},
        {"NumpadEnter", true, false, HostCommand::ToggleFullScreen, NoKey},
        {"Enter", true, true, HostCommand::None, NoKey},
        {"Enter", false, true, HostCommand::None, KeyEnter},
        {"F11", false, false, HostCommand::ToggleFullScreen, NoKey},
        {"F11", false, true, HostCommand::None, NoKey},
        {"F12", false, false, HostCommand::WritePicture, NoKey},
        {"F12", false, true, HostCommand::None, NoKey},
        {"ArrowUp", false, true, HostCommand::None, KeyUp},
        {"Escape", true, false, HostCommand::None, KeyEscape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.code << (c.alt ? " with Alt" : "") << (c.repeat ? ", repeated" : ""));
        const HostKey* key = HostKeyOfCode(c.code);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(PressHostKey(presenter, key, c.alt, c.repeat, start), c.command);
        if (c.typed == NoKey) {
            EXPECT_EQ(keyboard.count, 0);
        } else {
            ASSERT_EQ(keyboard.count, 1);
            EXPECT_EQ(keyboard.queue[keyboard.head], c.typed);
        }
        keyboard.count = 0;
    }
    PressHostKey(presenter, HostKeyOfCode("F9"), false, true, start);
    EXPECT_TRUE(presenter.paced) << "a repeated F9 leaves the pacing alone";
}

// The host keys by USB usage (the window's scancodes) and by the page's KeyboardEvent.code name the
// same key, with the PC's code for it (an extended key by its scan code).
TEST_F(PresenterTest, TheHostKeyTable) {
    constexpr int Extended = 256;
    struct Row {
        int usage;
        const char* code;
        KeyCode dos;
        HostCommand command;
    } rows[] = {
        {0x28, "Enter", 0x0D, HostCommand::None},
        {0x58, "NumpadEnter", 0x0D, HostCommand::None},
        {0x29, "Escape", 0x1B, HostCommand::None},
        {0x2A, "Backspace", 0x08, HostCommand::None},
        {0x2B, "Tab", 0x09, HostCommand::None},
        {0x52, "ArrowUp", Extended + 0x48, HostCommand::None},
        {0x51, "ArrowDown", Extended + 0x50, HostCommand::None},
        {0x50, "ArrowLeft", Extended + 0x4B, HostCommand::None},
        {0x4F, "ArrowRight", Extended + 0x4D, HostCommand::None},
        {0x4B, "PageUp", Extended + 0x49, HostCommand::None},
        {0x4E, "PageDown", Extended + 0x51, HostCommand::None},
        {0x4A, "Home", Extended + 0x47, HostCommand::None},
        {0x4D, "End", Extended + 0x4F, HostCommand::None},
        {0x49, "Insert", Extended + 0x52, HostCommand::None},
        {0x4C, "Delete", Extended + 0x53, HostCommand::None},
        {0x3A, "F1", Extended + 0x3B, HostCommand::None},
        {0x3B, "F2", Extended + 0x3C, HostCommand::None},
        {0x3C, "F3", Extended + 0x3D, HostCommand::None},
        {0x3D, "F4", Extended + 0x3E, HostCommand::None},
        {0x3E, "F5", Extended + 0x3F, HostCommand::None},
        {0x3F, "F6", Extended + 0x40, HostCommand::None},
        {0x40, "F7", Extended + 0x41, HostCommand::None},
        {0x41, "F8", Extended + 0x42, HostCommand::None},
        {0x42, "F9", NoKey, HostCommand::TogglePacing},
        {0x43, "F10", Extended + 0x44, HostCommand::None},
        {0x44, "F11", NoKey, HostCommand::ToggleFullScreen},
        {0x45, "F12", NoKey, HostCommand::WritePicture},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const HostKey* byCode = HostKeyOfCode(row.code);
        ASSERT_NE(byCode, nullptr);
        EXPECT_EQ(HostKeyOfUsage(row.usage), byCode);
        EXPECT_EQ(byCode->usage, row.usage);
        EXPECT_EQ(byCode->dos, row.dos);
        EXPECT_EQ(byCode->command, row.command);
    }
    // Keys that type characters come as text, and unknown ones are not the presenter's.
    for (const char* code : {"KeyA", "Digit1", "Space", "", "enter", "F13"})
        EXPECT_EQ(HostKeyOfCode(code), nullptr) << code;
    for (int usage : {0, 4, 0x2C, 0x46, 0x59})
        EXPECT_EQ(HostKeyOfUsage(usage), nullptr) << usage;
}

} // namespace
