// The fuzz targets' private directory: made in TMPDIR, removed again when the process ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(FuzzSupport, ThePrivateDirectoryIsRemovedAtExit) {
    TempDirectory directory;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        bool made = fs::is_directory(FuzzDirectory()) && FuzzDirectory().parent_path() == directory.path();
        std::exit(made ? 0 : 2); // a normal end, which runs the exit handlers
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the directory was not made in TMPDIR";
    EXPECT_FALSE(fs::exists(directory / ("virlop-fuzz-" + std::to_string(child)))) << "left behind";
}

} // namespace
