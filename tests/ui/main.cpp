// The window's tests run under a QApplication on Qt's offscreen platform, with a
// TMPDIR of their own, so that a browser left behind by a window can be found, and a
// configuration folder of their own beside it, where the file dialog keeps its history.
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char tmpl[] = "/tmp/tarvelo-ui-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const QString root = QString::fromLocal8Bit(tmpl);
    QDir(root).mkpath(QStringLiteral("tmp"));
    setenv("TMPDIR", (std::string(tmpl) + "/tmp").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (std::string(tmpl) + "/config").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    QDir(root).removeRecursively();
    return result;
}
