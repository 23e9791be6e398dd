/*
 * Takes tarvelo-batch from its command line to an exit code. Settings come from options or
 * environment variables and are checked first, and several are put back into the environment for
 * the workers. Then come OUTDIR, the list, the browser and the places of the report and the
 * gallery, with the clash checks ahead of the steps that create or empty something on disk. Batch
 * runs last, on the list and report opened here. A check that fails returns through StartupError
 * before the batch begins.
 */
#include "batch/Entry.h"

#include "batch/Batch.h"
#include "batch/BatchInput.h"
#include "batch/GalleryFiles.h"
#include "batch/ListReader.h"
#include "batch/NetworkOptions.h"
#include "batch/Report.h"
#include "batch/Worker.h"
#include "browser/ChromiumProcess.h"
#include "common/ColorScheme.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/JpegQuality.h"
#include "common/PictureFormat.h"
#include "common/ScriptsSetting.h"
#include "common/StartViewport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARVELO_VERSION
#define TARVELO_VERSION "unknown"
#endif

namespace tarvelo::batch {
namespace {

// Returns the exit code as well as printing, so that a failed check can be a single return
// statement. The hint is for a wrong command line, where the help text can be of use.
int StartupError(const std::string& message, bool hint = false) {
    std::cerr << "tarvelo-batch: " << message << "\n";
    if (hint)
        std::cerr << "Try 'tarvelo-batch --help' for more information.\n";
    return kExitStartupFailed;
}

}  // namespace

int Run(int argc, char** argv) {
    // Before any worker starts: a signal from here on ends the batch cleanly.
    InstallInterruptHandlers();
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const Exception& error) {
        return StartupError(error.what(), true);
    }
    // A worker leaves here, ahead of the settings, the OUTDIR checks and the QCoreApplication
    // below, and is given the untouched command line.
    if (options.mode == Options::Mode::Worker)
        return RunWorker(argc, argv);
    if (options.mode == Options::Mode::Help) {
        std::cout << HelpText();
        return kExitOk;
    }
    if (options.mode == Options::Mode::Version) {
        std::cout << "tarvelo-batch (Tarvelo) " TARVELO_VERSION "\n";
        return kExitOk;
    }
    if (const std::string wrong = ReadStartViewport(); !wrong.empty())
        return StartupError(wrong);
    // The option, else the variable, as tarvelo reads it; the workers get it too.
    if (options.format)
        SetOutputFormat(*options.format);
    else if (const std::string wrong = ReadOutputFormat(); !wrong.empty())
        return StartupError(wrong);
    const std::string extension = FormatExtension(OutputFormat());
    // The extension doubles as the variable's value, and the final 1 overwrites what was there, so
    // an option wins over the variable in the workers as well.
    setenv(kFormatVariable, extension.c_str(), 1);
    if (options.quality)
        SetJpegQuality(*options.quality);
    else if (const std::string wrong = ReadJpegQuality(); !wrong.empty())
        return StartupError(wrong);
    setenv(kQualityVariable, std::to_string(JpegQuality()).c_str(), 1);
    // So are the scale and the colour scheme: the option's text, else the variable's.
    if (!options.scale.empty())
        setenv(kScaleVariable, options.scale.c_str(), 1);
    // The option's text is already in the variable by now, so this one read settles either source.
    // The order matters: read first, the option would be missed in this process.
    if (const std::string wrong = ReadDeviceScale(); !wrong.empty())
        return StartupError(wrong);
    if (!options.colorScheme.empty())
        setenv(kColorSchemeVariable, options.colorScheme.c_str(), 1);
    if (const std::string wrong = ReadColorScheme(); !wrong.empty())
        return StartupError(wrong);
    // And the scripts, and the selector they are waited for by.
    if (options.scripts)
        setenv(kScriptsVariable, "on", 1);
    // Tests whether the option was given, not whether it has text, so an empty selector still
    // replaces the variable's.
    if (options.waitFor)
        setenv(kWaitForVariable, options.waitFor->c_str(), 1);
    if (const std::string wrong = ReadPageScripts(); !wrong.empty())
        return StartupError(wrong);
    if (const std::string wrong = TakeNetworkOptions({options.cookies, options.headers, options.userAgent}); !wrong.empty())
        return StartupError(wrong);
    // A folder that is not there yet is made, once nothing else stops the start.
    struct stat outStat {};
    // lstat does not follow links, so a dangling link counts as present and fails the folder check
    // below instead of being created. Errors other than ENOENT end up at that check too.
    const bool makeOutDir = lstat(options.outDir.c_str(), &outStat) != 0 && errno == ENOENT;
    // Creating files in a folder takes both write and search permission, hence W_OK with X_OK.
    if (!makeOutDir && (!QFileInfo(QString::fromLocal8Bit(options.outDir.c_str())).isDir() ||
                        access(options.outDir.c_str(), W_OK | X_OK) != 0))
        return StartupError("OUTDIR '" + options.outDir + "' is not a folder this user can write in");
    // QCoreApplication keeps references to these two, so they must outlive it. Qt sees the program
    // name alone and cannot take one of the batch's options for its own.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication application(qtArgc, qtArgv);
    std::unique_ptr<ListReader> list;
    try {
        list = std::make_unique<ListReader>(options.list, ListParser(extension, options.numberFrom, options.gallery));
    } catch (const Exception& error) {
        return StartupError(error.what());
    }
    if (browser::FindChromium().empty())
        return StartupError("no browser found: install chromium, or name one in CHROME_PATH");
    ReportFile report;
    // Must come before the open with O_TRUNC below, which would already have emptied a file that
    // the report clashes with.
    if (!options.report.empty()) {
        if (const std::string clash = ReportClash(options.report, list->Fd(), options.outDir, extension);
            !clash.empty())
            return StartupError(clash);
        report.name = options.report;
    }
    if (const std::string clash = options.gallery ? GalleryClash(options.report, list->Fd(), options.outDir) : "";
        !clash.empty())
        return StartupError(clash);
    // create_directories also returns false when the folder exists by now, so its result is
    // dropped by the comma and error alone decides. With makeOutDir false nothing is called.
    if (std::error_code error; makeOutDir && (std::filesystem::create_directories(options.outDir, error), error))
        return StartupError("cannot make OUTDIR '" + options.outDir + "': " + error.message());
    // Opened after OUTDIR is made, so that a report may lie inside a folder that is new.
    if (!report.name.empty()) {
        const int fd = ::open(report.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !(report.file = fdopen(fd, "w")))
            return StartupError("cannot write the report '" + report.name + "': " + std::strerror(errno));
    }
    // The inner block ends the Batch before the report it was given is closed.
    int code;
    {
        Batch batch(options, *list, report);
        code = batch.Run();
    }
    if (report.file != stdout)
        std::fclose(report.file);
    return code;
}

}  // namespace tarvelo::batch
