#include "app/Application.h"

#include "browser/ChromiumProcess.h"
#include "browser/ChromiumRenderer.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/StartSettings.h"
#include "common/RuntimeFolder.h"
#include "common/Trace.h"
#include "console/ErrorBoxText.h"
#include "ui/Dialogs.h"
#include "ui/Unit1.h"

#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <typeinfo>
#include <utility>

namespace tarvelo::app {
namespace {

// An empty variable (DISPLAY= tarvelo ...) counts as unset.
bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether a box appears on the screen rather than on the terminal.
bool BoxesShown() { return !ui::Headless() && ui::CanDrawWindows(); }

void PrintError(const QString& text) {
    std::fprintf(stderr, "%s\n", ui::DisplayText(text).toLocal8Bit().constData());
    std::fflush(stderr);
}

const char* KindOf(const std::exception& error) {
    if (auto* own = dynamic_cast<const Exception*>(&error))
        return own->ClassName();
    return typeid(error).name();
}

// Start-up failed before any event handler could catch it.
int StartupFailure(const std::exception& error, const char* program, bool haveApplication) {
    QString message = QString::fromLocal8Bit(error.what());
    if (!message.endsWith(QLatin1Char('.')))
        message += QLatin1Char('.');
    const QString text = QStringLiteral("Exception %1 in module %2 at %3.\n%4")
                             .arg(QLatin1String(KindOf(error)), QString::fromLocal8Bit(program),
                                  QStringLiteral("%1").arg(quintptr(__builtin_return_address(0)), 16, 16,
                                                           QLatin1Char('0')),
                                  message);
    PrintError(QStringLiteral("Application Error: ") + text);
    if (haveApplication && BoxesShown())
        ui::CurrentDialogs().ErrorBox(text);
    return kExitStartupFailed;
}

QtMessageHandler g_qtHandler = nullptr;
// Set when an X display is named but may not answer: Qt then falls back to the
// offscreen platform, and its notes about the failed connection are replaced by ours.
bool g_displayMayFail = false;

// Qt's own notes about the session (no XDG_RUNTIME_DIR on a server, say) would mix
// with Tarvelo's messages on standard error; they are not the user's business.
void FilterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg && type != QtCriticalMsg && message.startsWith(QLatin1String("QStandardPaths:")))
        return;
    if (g_displayMayFail && type != QtFatalMsg && context.category &&
        QLatin1String(context.category).startsWith(QLatin1String("qt.qpa.")))
        return;
    if (g_qtHandler)
        g_qtHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

TApplication::TApplication(int& argc, char** argv, CommandLine commandLine)
    : QApplication(argc, argv), commandLine_(std::move(commandLine)) {
    setApplicationName(ui::kTitle);
    setApplicationDisplayName(ui::kTitle);
    setQuitOnLastWindowClosed(true);
    InstallInterruptHandlers();
    if (InterruptFd() >= 0) {
        auto* notifier = new QSocketNotifier(InterruptFd(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
            notifier->setEnabled(false);
            OnInterrupt();
        });
    }
}

void TApplication::OnInterrupt() {
    // The job sees the signal in its wait and ends with EAbort; when no job runs the
    // application ends here. Either way the renderer is closed on the way out.
    if (form_)
        form_->Terminate();
    exit(128 + InterruptSignal());
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        HandleException(error);
    } catch (...) {
        HandleException(std::runtime_error("Unknown error"));
    }
    return false;
}

void TApplication::HandleException(const std::exception& error) {
    if (InterruptSignal() != 0 || dynamic_cast<const EAbort*>(&error)) {
        exit(128 + (InterruptSignal() ? InterruptSignal() : 2));
        return;
    }
    const QString text = console::ErrorBoxText(QString::fromLocal8Bit(error.what()));
    if (commandLine_.HasParameters() && BoxesShown())
        PrintError(text);
    ui::CurrentDialogs().ErrorBox(text);
    // A command-line run cannot wait for a person: an error ends it, as a run that
    // could not start when the browser could not.
    if (commandLine_.HasParameters())
        exit(CaptureExitCode(error));
}

int Run(int argc, char** argv) {
    Trace("process start");
    // Before the browser starts: a Ctrl-C or hang-up from now on ends the run cleanly.
    InstallInterruptHandlers();
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    // The settings the environment gives, read once, before anything is started.
    if (const std::string wrong = ReadStartSettings(); !wrong.empty()) {
        PrintError(QString::fromLocal8Bit(wrong.c_str()) + QLatin1Char('.'));
        return kExitStartupFailed;
    }
    const bool haveDisplay = EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY");
    const bool platformChosen = EnvironmentSet("QT_QPA_PLATFORM");
    if (!haveDisplay && !platformChosen) {
        if (!commandLine.HasParameters()) {
            PrintError(QStringLiteral(
                "Tarvelo cannot open its window: there is no display (DISPLAY is not set).\n"
                "To capture without a display: tarvelo <FileName> <URL> <delay time>"));
            return kExitStartupFailed;
        }
        // Nobody can see the window: it exists, and message boxes write to the terminal.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else if (!platformChosen && !EnvironmentSet("WAYLAND_DISPLAY")) {
        // A display that cannot be reached (a stale DISPLAY over ssh) is no crash.
        setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
        g_displayMayFail = true;
    }

    // A capture needs the browser, and the window starts one: it starts now, while
    // the application and the window are made. The usage message needs none.
    std::unique_ptr<browser::ChromiumProcess> browser;
    if (commandLine.mode != CommandLine::Mode::Usage)
        browser = browser::ChromiumRenderer::StartBrowser();

    g_qtHandler = qInstallMessageHandler(FilterQtMessages);
    // Made before the application and removed after it.
    const RuntimeFolder runtime;
    std::unique_ptr<TApplication> application;
    try {
        // Every parameter is Tarvelo's: Qt sees only the program's name, or it would
        // take a parameter such as -reverse or -platform for an option of its own
        // (and remove it from the command line, or abort on it).
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        application = std::make_unique<TApplication>(qtArgc, qtArgv, commandLine);
        Trace("application made");
        if (g_displayMayFail && ui::Headless()) {
            const QString display = QString::fromLocal8Bit(std::getenv("DISPLAY"));
            if (!commandLine.HasParameters()) {
                PrintError(QStringLiteral("Tarvelo cannot open its window: the display %1 cannot be reached.")
                               .arg(display));
                return kExitStartupFailed;
            }
            PrintError(QStringLiteral("The display %1 cannot be reached; capturing without it.").arg(display));
        }
        // On a display Qt cannot draw on (8 bits) the window stays black and Qt crashes
        // when a text box draws its cursor: a capture runs without showing it, the
        // window mode ends here.
        const bool showWindow = ui::Headless() || ui::CanDrawWindows();
        if (!showWindow && !commandLine.HasParameters()) {
            const QScreen* screen = QGuiApplication::primaryScreen();
            PrintError(QStringLiteral("Tarvelo cannot open its window: it cannot draw on the display %1, whose "
                                      "depth is %2 bits; a depth of 15 bits or more is needed.\n"
                                      "To capture without the window: tarvelo <FileName> <URL> <delay time>")
                           .arg(qEnvironmentVariable("DISPLAY", qEnvironmentVariable("WAYLAND_DISPLAY")))
                           .arg(screen ? screen->depth() : 0));
            return kExitStartupFailed;
        }
        ui::TForm1 form(std::make_unique<browser::ChromiumRenderer>(std::move(browser)), commandLine);
        application->SetMainForm(&form);
        if (showWindow)
            form.show();
        Trace("window made");
        const int code = application->exec();
        application->SetMainForm(nullptr);
        Trace("event loop done");
        return code;
    } catch (const std::exception& error) {
        return StartupFailure(error, argv[0], application != nullptr);
    }
}

}  // namespace tarvelo::app
