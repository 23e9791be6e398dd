#pragma once
// The base of the tests that run the built program: a scratch folder (the run's
// working folder), a TMPDIR of its own inside it, a server, and the check after
// every run that nothing of the browser is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/BmpReader.h"
#include "support/HttpServer.h"
#include "support/Leftovers.h"
#include "support/Process.h"
#include "support/Scratch.h"

namespace tarvelo::test {

class TarveloTest : public ::testing::Test {
protected:
    TarveloTest() : tmpDir_(scratch_.File("tmp")) { std::filesystem::create_directory(tmpDir_); }

    const std::string& TmpDir() const { return tmpDir_; }
    std::string File(const std::string& name) const { return scratch_.File(name); }

    // A run in the scratch folder with the test's TMPDIR.
    RunOptions Options() const {
        RunOptions options;
        options.cwd = scratch_.Path();
        options.tmpDir = tmpDir_;
        return options;
    }

    RunResult Run(std::vector<std::string> args, RunOptions options = {}) {
        if (options.cwd.empty()) options.cwd = scratch_.Path();
        if (options.tmpDir.empty()) options.tmpDir = tmpDir_;
        RunResult result = RunTarvelo(std::move(args), options);
        EXPECT_TRUE(NothingLeftBehind(options.tmpDir));
        return result;
    }

    // Runs a capture that must succeed and loads its picture.
    ::testing::AssertionResult Capture(const std::string& url, BmpPicture& picture,
                                       const std::string& delay = "0", RunOptions options = {}) {
        const RunResult result = Run({"out.bmp", url, delay}, std::move(options));
        if (result.exitCode != 0)
            return ::testing::AssertionFailure() << "capture of " << url << " failed: " << result.Describe();
        return LoadBmp(File("out.bmp"), picture);
    }

    ScratchDir scratch_;
    std::string tmpDir_;
    HttpServer server_;
};

}  // namespace tarvelo::test
