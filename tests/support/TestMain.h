#pragma once
// The one application object of a test program, made before its first test and
// destroyed after its last: the job, the renderer and the window need its event loop.
#include <gtest/gtest.h>

#include <csignal>

namespace tarvelo::test {

// Runs every test under an App (QCoreApplication or QApplication). Listing the
// tests, as CTest does to find them, makes none, so it needs no display.
template <typename App>
int RunAllTestsUnder(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // A browser that dies must be an error, not the end of the test program (the
    // program ignores SIGPIPE as well).
    std::signal(SIGPIPE, SIG_IGN);
    App application(argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace tarvelo::test
