// How the whole program ends, as RunProgram gives it to the window and the page: the cause beside
// the status, so that no host reads it off the text screen.
#include <filesystem>

#include "core/startup.h"
#include "frontend/config.h"
#include "frontend/font.h"
#include "test_support.h"

namespace {

TEST(ProgramEnd, RunProgramSaysHowItEnded) {
    struct Case {
        const char* name;
        bool font;
        const char* tail;
        int status;
        EndCause cause;
    } cases[] = {
        {"q", true, "loop.nes", 0, EndCause::Quit},
        {"the error exit", true, "missing.nes", 1, EndCause::ErrorExit},
        {"a refused image", true, "refused.nes", 1, EndCause::RejectedImage},
        {"no pixel font", false, "loop.nes", 1, EndCause::Failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        if (c.font) std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
        WriteTextFile(directory / ConfigFileName, "roms\\\n");
        WriteFile(directory / "loop.nes", EndlessLoopImage());
        WriteFile(directory / "refused.nes", std::vector<uint8_t>(16, 0));
        std::unique_ptr<Machine> machine = MakeMachine();
        Script(*machine, "q");
        ProgramEnd end = RunProgram(*machine, c.tail);
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.cause, c.cause);
    }
    EXPECT_EQ(ProgramEnd{0}.cause, EndCause::Quit);
    EXPECT_EQ(ProgramEnd{130}.cause, EndCause::Signal);
    EXPECT_EQ(ProgramEnd{1}.cause, EndCause::Failure);
}

} // namespace
