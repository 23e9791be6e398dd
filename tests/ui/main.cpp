// The window's tests run under a QApplication on Qt's offscreen platform, with a
// TMPDIR of their own, so that a browser left behind by a window can be found, and a
// configuration folder of their own beside it, where the file dialog keeps its history,
// and a runtime folder, where Qt would otherwise make one in that TMPDIR.
#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <string>

#include "support/TestMain.h"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char tmpl[] = "/tmp/tarvelo-ui-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    QDir().mkpath(QString::fromStdString(root + "/tmp"));
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    QDir().mkpath(QString::fromStdString(root + "/run"));
    QFile::setPermissions(QString::fromStdString(root + "/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    const int result = tarvelo::test::RunAllTestsUnder<QApplication>(argc, argv);
    QDir(QString::fromStdString(root)).removeRecursively();
    return result;
}
