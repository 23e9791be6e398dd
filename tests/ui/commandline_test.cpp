// The window given the process's parameters, as the application gives it them: it
// runs them by itself, with nobody at the window, here on a scripted renderer.
#include "FormHarness.h"
#include "common/CommandLine.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <exception>

namespace tarvelo::uitest {
namespace {

// The parameters as argv brings them, the program's name first.
CommandLine Parsed(const std::vector<std::string>& parameters) {
    std::vector<const char*> argv = {"tarvelo"};
    for (const std::string& parameter : parameters)
        argv.push_back(parameter.c_str());
    argv.push_back(nullptr);
    return ParseCommandLine(int(argv.size() - 1), argv.data());
}

// Stands in for the application's error handler around one object's events: what
// escapes them is kept, and the event loop ends, as an error ends a command-line run.
class EscapeCatcher : public QObject {
public:
    static constexpr int kEscaped = 2;
    std::string escaped;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Timer)
            return false;
        try {
            watched->event(event);  // straight to the object, not through this filter again
        } catch (const std::exception& error) {
            escaped = error.what();
            QCoreApplication::exit(kEscaped);
        }
        return true;
    }
};

TEST(CommandLineRun, WithoutParametersTheWindowWaitsForItsUser) {
    ui::TForm1 form(std::make_unique<ScriptedRenderer>(), Parsed({}));
    EXPECT_FALSE(form.Timer1->isActive());
}

TEST(CommandLineRun, EachCommandLineEndsTheRunAsItShould) {
    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("out.bmp")).toStdString();
    const std::string url = "http://127.0.0.1/page";
    const std::string usage = "message: " + ui::TForm1::kUsage.toStdString();
    struct Case {
        const char* name;
        std::vector<std::string> parameters;
        int exitCode;
        std::vector<std::string> shown;  // the boxes, in order
        std::string escaped;             // a part of the error that ended the run, or ""
        bool captures;                   // the page loaded and written, 640 x 480
    } cases[] = {
        // No completion box and no blank page after it: nobody is there to see them.
        {"a capture", {file, url, "0"}, 0, {}, "", true},
        {"a hexadecimal delay", {file, url, "$0"}, 0, {}, "", true},
        // The delay is read before the file or the page is touched.
        {"a delay that is no number", {file, url, "abc"}, 2, {}, "'abc' is not a valid integer value", false},
        {"a delay out of range", {file, url, "-1"}, 2, {}, "2147483", false},
        {"one parameter", {file}, 0, {usage}, "", false},
        {"two parameters", {file, url}, 0, {usage}, "", false},
        {"four parameters", {file, url, "0", "extra"}, 0, {usage}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(file));
        auto owned = std::make_unique<ScriptedRenderer>();
        ScriptedRenderer& renderer = *owned;
        ui::TForm1 form(std::move(owned), Parsed(c.parameters));
        RecordingDialogs dialogs(form, &renderer);
        EscapeCatcher catcher;
        form.Timer1->installEventFilter(&catcher);
        // The run starts by itself once the event loop turns.
        ASSERT_TRUE(form.Timer1->isActive());
        EXPECT_EQ(QCoreApplication::exec(), c.exitCode);
        EXPECT_EQ(dialogs.What(), c.shown);
        if (c.escaped.empty())
            EXPECT_EQ(catcher.escaped, "");
        else
            EXPECT_NE(catcher.escaped.find(c.escaped), std::string::npos) << catcher.escaped;
        if (c.captures) {
            EXPECT_EQ(renderer.Navigated(), std::vector<QString>{QString::fromStdString(url)});
            EXPECT_EQ(QImage(QString::fromStdString(file)).size(), QSize(640, 480));
        } else {
            EXPECT_EQ(renderer.log, std::vector<std::string>{}) << "nothing asked of the renderer";
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
        }
    }
}

}  // namespace
}  // namespace tarvelo::uitest
