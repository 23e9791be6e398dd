#pragma once
// The window's part of a capture, for tests that drive the job without a window:
// the size boxes as a test leaves them, and the notices and progress the job gives;
// a test may act on the job's progress.
#include "capture/CaptureJob.h"

#include <functional>
#include <string>
#include <vector>

namespace tarvelo::test {

class ScriptedHost : public capture::CaptureHost {
public:
    capture::SizeChoice choice;  // Auto Size unless a test chooses
    bool terminating = false;
    std::vector<std::string> notices;
    std::function<void(const QString&)> onProgress;
    std::vector<std::string> progress;

    capture::SizeChoice ReadSizeChoice() const override { return choice; }
    bool Terminating() const override { return terminating; }
    void Notice(const QString& text) override { notices.push_back(text.toStdString()); }
    void Progress(const QString& text) override {
        progress.push_back(text.toStdString());
        if (onProgress) onProgress(text);
    }
};

}  // namespace tarvelo::test
