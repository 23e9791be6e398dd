// The real save dialog, answered as a user would: one file type, the extension added
// to a bare name, the last path offered again, and no question before replacing a file.
#include "ui/Dialogs.h"

#include "common/OnExit.h"
#include "common/PictureFormat.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tarvelo::uitest {
namespace {

struct Seen {
    bool dialog = false;
    QStringList filters;
    QString selectedFilter;
    QString suffix;
    bool saving = false;
    bool confirmsOverwrite = true;
    QStringList startsWith;
    bool questionAsked = false;
};

// Opens the dialog as the window does, and once it is up, records it and lets act
// answer it. A question box that comes up after the answer is recorded and closed.
std::optional<QString> Answer(const QString& lastPath, const std::function<void(QFileDialog&)>& act, Seen& seen) {
    bool answered = false;
    int afterAnswer = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.questionAsked = true;
            box->reject();
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && !seen.dialog) {
            seen.dialog = true;
            seen.filters = dialog->nameFilters();
            seen.selectedFilter = dialog->selectedNameFilter();
            seen.suffix = dialog->defaultSuffix();
            seen.saving = dialog->acceptMode() == QFileDialog::AcceptSave;
            seen.confirmsOverwrite = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
            seen.startsWith = dialog->selectedFiles();
            // Later, so that this poll goes on while the answer may open a question.
            QTimer::singleShot(0, dialog, [dialog, &act, &answered] {
                act(*dialog);
                answered = true;
            });
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal); dialog && answered && ++afterAnswer > 20) {
            dialog->reject();  // the answer did not close it: give up
        }
    });
    poll.start();
    return ui::CurrentDialogs().SaveFile(nullptr, lastPath);
}

TEST(SaveDialog, OffersOneTypeAndAddsItsExtensionToABareName) {
    // The type is the output format's, as TARVELO_FORMAT set it at start.
    for (const PictureFormat format : {PictureFormat::Bmp, PictureFormat::Png}) {
        const QString type = QLatin1String(FormatExtension(format));
        SCOPED_TRACE(type.toStdString());
        SetOutputFormat(format);
        const OnExit restored([] { SetOutputFormat(PictureFormat::Bmp); });
        QTemporaryDir dir;
        Seen seen;
        const std::optional<QString> chosen = Answer({}, [&](QFileDialog& dialog) {
            dialog.setDirectory(dir.path());
            // Typed into the file-name field, which has the focus.
            auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            ASSERT_NE(field, nullptr);
            field->selectAll();
            QTest::keyClicks(field, QStringLiteral("shot"));
            static_cast<QDialog&>(dialog).accept();
        }, seen);
        ASSERT_TRUE(seen.dialog);
        EXPECT_TRUE(seen.saving);
        const QString filter = QStringLiteral("%1 (*.%1)").arg(type);
        EXPECT_EQ(seen.filters, QStringList{filter});
        EXPECT_EQ(seen.selectedFilter, filter);
        EXPECT_EQ(seen.suffix, type);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->toStdString(), dir.filePath(QStringLiteral("shot.") + type).toStdString()) << "the full path";
    }
}

TEST(SaveDialog, StartsWithTheLastPathAndReplacesItWithoutAQuestion) {
    QTemporaryDir dir;
    const QString last = dir.filePath(QStringLiteral("old.bmp"));
    QFile file(last);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("old");
    file.close();
    Seen seen;
    const std::optional<QString> chosen = Answer(last, [](QFileDialog& dialog) { static_cast<QDialog&>(dialog).accept(); }, seen);
    ASSERT_TRUE(seen.dialog);
    EXPECT_EQ(seen.startsWith, QStringList{last});
    EXPECT_FALSE(seen.confirmsOverwrite);
    EXPECT_FALSE(seen.questionAsked);
    EXPECT_EQ(chosen.value_or(QString()).toStdString(), last.toStdString());
}

TEST(SaveDialog, ACancelChoosesNothing) {
    Seen seen;
    const std::optional<QString> chosen = Answer({}, [](QFileDialog& dialog) { dialog.reject(); }, seen);
    ASSERT_TRUE(seen.dialog);
    EXPECT_FALSE(chosen.has_value());
}

}  // namespace
}  // namespace tarvelo::uitest
