// --screen nes: the NES picture alone for the screenshot, the picture expectation and the hash, so
// that a golden picture survives a change of code that leaves the picture alone.
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct RunnerScreen : testing::Test {
    TempDirectory directory;

    ProgramRun Run(const std::string& arguments) {
        return RunCommand(directory.path(), BuildPath("virlop-run"), "--dir run " + arguments);
    }

    // The demo assembled from its sources here, with extra put after the Reset label.
    std::string BuildDemo(const std::string& name, const std::string& extra) {
        fs::path dir = directory / name;
        fs::create_directories(dir);
        std::string source = ReadText(SourcePath("carts/demo/demo.s"));
        size_t reset = source.find("\nReset:\n");
        EXPECT_NE(reset, std::string::npos);
        source.insert(reset + 8, extra);
        WriteTextFile(dir / "game.s", source);
        for (const char* include : {"carts/nrom.inc", "carts/demo/screens.inc", "carts/demo/tiles.inc"})
            fs::copy_file(SourcePath(include), dir / fs::path(include).filename());
        std::string script = "cd " + Quoted(dir.string()) + " && ca65 -I . -o game.o game.s && ld65 -C " +
                             Quoted(SourcePath("carts/nrom.cfg")) + " -o game.nes game.o";
        EXPECT_EQ(RunCommand(directory.path(), "sh", "-c " + Quoted(script)).status, 0)
            << ReadText(directory / "err.txt");
        return Quoted((dir / "game.nes").string());
    }
};

TEST_F(RunnerScreen, AGoldenNesPictureSurvivesAnExtraNop) {
    std::string plain = BuildDemo("plain", ""), moved = BuildDemo("moved", "    nop\n");
    const std::string run = "--frames 60 --keys '{frame 20}{right}{wait 10}{right}' ";
    ASSERT_EQ(Run(run + "--screen nes --screenshot golden.png " + plain).status, 0);
    Picture golden = ReadPng(directory / "golden.png");
    EXPECT_EQ(golden.width, 256);
    EXPECT_EQ(golden.height, 240);

    ProgramRun same = Run(run + "--screen nes --expect-screenshot golden.png --report r.json " + moved);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(nlohmann::json::parse(ReadText(directory / "r.json"))["screen"], "nes");

    // The whole screen shows the moved code (its vectors in the facts block), and so does its hash.
    ASSERT_EQ(Run(run + "--screenshot whole.png " + plain).status, 0);
    ProgramRun whole = Run(run + "--expect-screenshot whole.png " + moved);
    EXPECT_EQ(whole.status, 3);
    ProgramRun hashes = Run(run + "--screen nes --hash " + plain);
    EXPECT_EQ(Run(run + "--screen nes --hash " + moved).out, hashes.out);
    EXPECT_NE(Run(run + "--hash " + moved).out, Run(run + "--hash " + plain).out);

    // A picture of the other size is refused with both sizes named; a different picture is a diff.
    ProgramRun sizes = Run(run + "--screen nes --expect-screenshot whole.png " + moved);
    EXPECT_EQ(sizes.status, 3);
    EXPECT_NE(sizes.err.find("is 640x480, the NES picture (--screen nes) 256x240"), std::string::npos)
        << sizes.err;
    ProgramRun later =
        Run("--frames 80 --screen nes --expect-screenshot golden.png --diff diff.png " + moved);
    EXPECT_EQ(later.status, 3);
    EXPECT_EQ(ReadPng(directory / "diff.png").width, 256);

    EXPECT_EQ(Run("--screen tv " + plain).status, 2);
}

} // namespace
