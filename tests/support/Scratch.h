#pragma once
// A fresh folder for one test, removed with everything in it afterwards.
#include <gtest/gtest.h>

#include <string>

namespace tarvelo::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() + "/" + name
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A test of files written in a scratch folder of its own.
class ScratchTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return scratch_.File(name); }
    // The entries in the folder: 1 when a file was replaced and nothing else left.
    size_t Count() const;

    ScratchDir scratch_;
};

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

}  // namespace tarvelo::test
