// The real save dialog, answered as a user would: bmp, png and jpeg, the chosen type's
// extension added to a bare name, the last path offered again, and no question
// before replacing a file.
#include "ui/Dialogs.h"

#include "common/OnExit.h"
#include "common/PictureFormat.h"

#include <QApplication>
#include <QComboBox>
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
#include <string>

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

TEST(SaveDialog, OffersEveryTypeAndAddsTheChosenOnesExtensionToABareName) {
    const QStringList filters{QStringLiteral("bmp (*.bmp)"), QStringLiteral("png (*.png)"),
                              QStringLiteral("jpeg (*.jpg *.jpeg)")};
    const struct {
        PictureFormat variable;  // as TARVELO_FORMAT set it at start
        int key;                 // pressed on the file type list, or 0
        const char* typed;
        const char* chosen;
    } cases[] = {
        {PictureFormat::Bmp, 0, "shot", "shot.bmp"},
        {PictureFormat::Png, 0, "shot", "shot.png"},
        {PictureFormat::Jpeg, 0, "shot", "shot.jpg"},
        {PictureFormat::Bmp, Qt::Key_Down, "shot", "shot.png"},
        {PictureFormat::Png, Qt::Key_Up, "shot", "shot.bmp"},
        {PictureFormat::Png, Qt::Key_Down, "shot", "shot.jpg"},
        {PictureFormat::Bmp, 0, "shot.PNG", "shot.PNG"},
        {PictureFormat::Bmp, 0, "shot.jpeg", "shot.jpeg"},
    };
    for (const auto& c : cases) {
        const QString offered = filters[int(c.variable)];
        SCOPED_TRACE(offered.toStdString() + ", key " + std::to_string(c.key) + ", typed " + c.typed);
        SetOutputFormat(c.variable);
        const OnExit restored([] { SetOutputFormat(PictureFormat::Bmp); });
        QTemporaryDir dir;
        Seen seen;
        const std::optional<QString> chosen = Answer({}, [&](QFileDialog& dialog) {
            dialog.setDirectory(dir.path());
            // Typed into the file-name field, which has the focus.
            auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            ASSERT_NE(field, nullptr);
            if (c.key) {
                auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
                ASSERT_NE(types, nullptr);
                QTest::keyClick(types, Qt::Key(c.key));
            }
            field->selectAll();
            QTest::keyClicks(field, QLatin1String(c.typed));
            static_cast<QDialog&>(dialog).accept();
        }, seen);
        ASSERT_TRUE(seen.dialog);
        EXPECT_TRUE(seen.saving);
        EXPECT_EQ(seen.filters, filters);
        EXPECT_EQ(seen.selectedFilter, offered);
        EXPECT_EQ(seen.suffix, QLatin1String(FormatExtension(c.variable)));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->toStdString(), dir.filePath(QLatin1String(c.chosen)).toStdString()) << "the full path";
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
