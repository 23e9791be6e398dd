#pragma once
// One small hierarchy of errors, each carrying the text that the user sees.
// The class names are the kinds that the "Application Error" box names.
#include <stdexcept>
#include <string>

namespace tarvelo {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    virtual const char* ClassName() const { return "Exception"; }
};

#define TARVELO_ERROR(Name)                                                    \
    class Name : public Exception {                                            \
    public:                                                                    \
        using Exception::Exception;                                            \
        const char* ClassName() const override { return #Name; }               \
    };

TARVELO_ERROR(EConvertError)      // text that is no valid integer
TARVELO_ERROR(EOutOfResources)    // a pixel surface or copy that cannot be had
TARVELO_ERROR(EInvalidOperation)  // a drawing context that cannot be made
TARVELO_ERROR(EFCreateError)      // an output file that cannot be created
TARVELO_ERROR(EWriteError)        // a write that fell short
TARVELO_ERROR(ERangeError)        // a size or delay outside what can be done
TARVELO_ERROR(ERendererError)     // the web renderer failed, refused or stopped
TARVELO_ERROR(ELoadError)         // the page could not be loaded
TARVELO_ERROR(EAbort)             // the run was interrupted (SIGHUP, SIGINT, SIGQUIT, SIGTERM)

#undef TARVELO_ERROR

// The web renderer could not be started, or ended before its first answer: the
// run could not begin, which is no failed capture.
class EStartError : public ERendererError {
public:
    explicit EStartError(const std::string& message) : ERendererError(message) {}
    const char* ClassName() const override { return "EStartError"; }
};

// The exit codes of tarvelo and tarvelo-batch (and a batch's failed page); a
// signal's end is 128 + its number.
constexpr int kExitOk = 0;
constexpr int kExitStartupFailed = 1;
constexpr int kExitRunFailed = 2;

// The exit code for a capture that ended with this error: the renderer could not
// be started, or any other failure.
inline int CaptureExitCode(const std::exception& error) {
    return dynamic_cast<const EStartError*>(&error) ? kExitStartupFailed : kExitRunFailed;
}

}  // namespace tarvelo
