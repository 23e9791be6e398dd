#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "browser/ChromiumProcess.h"
#include "common/Errors.h"
#include "support/Leftovers.h"
#include "support/Scratch.h"

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(ChromiumProcess, StartThatFailsLeavesNoFolder) {
    tarvelo::test::ScratchDir scratch;
    ScopedEnv browser("CHROME_PATH", "/bin/true");
    ScopedEnv temp("TMPDIR", scratch.Path());
    // Room for the folder's lock and no more: the DevTools pipe cannot be made.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    try {
        tarvelo::browser::ChromiumProcess process;
        ADD_FAILURE() << "started with no fds to spare";
    } catch (const tarvelo::ERendererError& e) {
        EXPECT_STREQ(e.what(), "Cannot start the web renderer: Too many open files");
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(tarvelo::test::NothingLeftBehind(scratch.Path()));
}
