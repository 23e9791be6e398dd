// Run from the window: the save dialog, the capture, the boxes and how the window
// comes back, on a scripted renderer for the flow and on Chromium for real pages.
#include "FormHarness.h"
#include "browser/ChromiumRenderer.h"
#include "common/OnExit.h"
#include "common/PictureFormat.h"
#include "support/Leftovers.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdlib>

namespace tarvelo::uitest {
namespace {

const std::string kCompleted = "message: WebSite Load and Saved in BMP = Completed";
const std::string kCancelled = "message: Savefile don't selected = Cancel (Not Loading)";

// The window is back in its idle state: the three controls enabled, no waiting text.
::testing::AssertionResult Idle(const ui::TForm1& form) {
    if (form.Button1->isEnabled() && form.Edit1->isEnabled() && form.TrackBar1->isEnabled() &&
        form.Panel4->isHidden())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Button1 " << form.Button1->isEnabled() << ", Edit1 "
                                         << form.Edit1->isEnabled() << ", TrackBar1 "
                                         << form.TrackBar1->isEnabled() << ", Panel4 shown "
                                         << !form.Panel4->isHidden();
}

// While a dialog or box was open: the three controls disabled, the waiting text on top.
::testing::AssertionResult Waiting(const Moment& moment) {
    if (!moment.button1Enabled && !moment.edit1Enabled && !moment.trackBar1Enabled && moment.panel4Shown &&
        moment.panel4OnTop)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << moment.what << ": Button1 " << moment.button1Enabled
                                         << ", Edit1 " << moment.edit1Enabled << ", TrackBar1 "
                                         << moment.trackBar1Enabled << ", Panel4 shown " << moment.panel4Shown
                                         << ", on top " << moment.panel4OnTop;
}

class ScriptedRun : public ::testing::Test {
protected:
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    ScriptedRenderer& renderer = *scripted.renderer;
    RecordingDialogs dialogs{form, scripted.renderer};
    QTemporaryDir dir;

    QString Path(const char* name) const { return dir.filePath(QLatin1String(name)); }
    void ConfirmWith(const QString& path) {
        dialogs.answer = [path](const QString&) { return std::optional<QString>(path); };
    }
    void Run() { QTest::mouseClick(form.Button1, Qt::LeftButton); }
};

TEST_F(ScriptedRun, CancelShowsTheCancelTextUnderTheWaitingTextAndLoadsNothing) {
    Run();
    ASSERT_EQ(dialogs.What(), (std::vector<std::string>{"save", kCancelled}));
    for (const Moment& moment : dialogs.moments) {
        EXPECT_TRUE(Waiting(moment));
        EXPECT_EQ(moment.navigations, 0u);
    }
    EXPECT_TRUE(renderer.Navigated().empty());
    EXPECT_TRUE(Idle(form));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(ScriptedRun, AConfirmedRunCapturesTheTypedUrlThenBlanksTheBrowserThenReports) {
    // Exactly as typed: no trimming, no scheme added.
    form.Edit1->setText(QStringLiteral("  127.0.0.1/page?a=1 "));
    form.TrackBar1->setValue(1);
    ConfirmWith(Path("out.bmp"));
    Run();
    ASSERT_EQ(dialogs.What(), (std::vector<std::string>{"save", kCompleted}));
    EXPECT_TRUE(Waiting(dialogs.moments[1])) << "the completion comes while the waiting text is up";
    EXPECT_EQ(renderer.Navigated(), (std::vector<QString>{QStringLiteral("  127.0.0.1/page?a=1 "),
                                                        QStringLiteral("about:blank")}));
    EXPECT_EQ(dialogs.moments[1].navigations, 2u) << "the browser is blanked before the box";
    EXPECT_EQ(form.Timer2->interval(), 1000) << "the slider's position is the delay";
    EXPECT_EQ(QImage(Path("out.bmp")).size(), QSize(640, 480));
    EXPECT_TRUE(Idle(form));
}

TEST_F(ScriptedRun, AutoSizeIgnoresTheBoxesAndManualSizeTakesThem) {
    ConfirmWith(Path("out.bmp"));
    struct Case {
        const char* name;
        bool manual;
        const char* width;
        const char* height;
        QSize picture;
    } cases[] = {
        {"auto, numbers", false, "800", "600", {640, 480}},
        {"auto, no numbers", false, "wide", "", {640, 480}},
        {"manual, the defaults", true, "800", "600", {800, 600}},
        {"manual, typed", true, "123", "45", {123, 45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::mouseClick(c.manual ? form.RadioButton2 : form.RadioButton1, Qt::LeftButton);
        form.Edit2->setText(QLatin1String(c.width));
        form.Edit3->setText(QLatin1String(c.height));
        Run();
        EXPECT_EQ(dialogs.What().back(), kCompleted);
        EXPECT_EQ(QImage(Path("out.bmp")).size(), c.picture);
    }
}

TEST_F(ScriptedRun, TextsOfAnyLengthReachTheJobWhole) {
    // Far beyond Qt's default limit of 32,767 characters, set and then typed on to.
    const QString url = QStringLiteral("http://127.0.0.1/") + QString(100000, QLatin1Char('a'));
    form.Edit1->setText(url);
    form.Edit1->setFocus();
    QTest::keyClick(form.Edit1, Qt::Key_End);
    QTest::keyClicks(form.Edit1, QStringLiteral("?z"));
    // Numbers that cut at the limit would be all padding, and refused.
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    form.Edit2->setText(QString(40000, QLatin1Char(' ')) + QStringLiteral("123"));
    form.Edit3->setText(QString(40000, QLatin1Char('0')) + QStringLiteral("45"));
    ConfirmWith(Path("out.bmp"));
    Run();
    // Compared whole, shown short: a failure would print pages of padding.
    ASSERT_FALSE(renderer.Navigated().empty());
    EXPECT_EQ(renderer.Navigated().front().size(), url.size() + 2);
    EXPECT_TRUE(renderer.Navigated().front() == url + QStringLiteral("?z"));
    const std::string last = dialogs.What().back();
    EXPECT_TRUE(last == kCompleted) << last.size() << " characters: " << last.substr(0, 60) << "...";
    EXPECT_EQ(QImage(Path("out.bmp")).size(), QSize(123, 45));
}

TEST_F(ScriptedRun, AnErrorIsShownAndTheWindowComesBackForTheNextRun) {
    ConfirmWith(Path("out.bmp"));
    struct Case {
        const char* name;
        const char* width;  // nullptr: Auto Size
        const char* height;
        QString loadError;
        std::string shown;     // the error box's text, or a part of it
        bool loads;            // the page was asked for before the error
    } cases[] = {
        {"the load fails", nullptr, nullptr, QStringLiteral("Cannot load the page: net::ERR_FILE_NOT_FOUND"),
         "error: Cannot load the page: net::ERR_FILE_NOT_FOUND.", true},
        {"width no number", "80x", "600", {}, "error: '80x' is not a valid integer value.", false},
        {"height empty", "800", "", {}, "error: '' is not a valid integer value.", false},
        {"height zero", "800", "0", {}, "'0'", false},
        {"width negative", "-5", "600", {}, "'-5'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.moments.clear();
        renderer.log.clear();
        renderer.loadError = c.loadError;
        QTest::mouseClick(c.width ? form.RadioButton2 : form.RadioButton1, Qt::LeftButton);
        if (c.width) {
            form.Edit2->setText(QLatin1String(c.width));
            form.Edit3->setText(QLatin1String(c.height));
        }
        Run();
        ASSERT_EQ(dialogs.moments.size(), 2u);
        EXPECT_EQ(dialogs.moments[0].what, "save");
        EXPECT_NE(dialogs.moments[1].what.find(c.shown), std::string::npos) << dialogs.moments[1].what;
        EXPECT_EQ(dialogs.moments[1].what.rfind("error: ", 0), 0u) << "no completion for a picture not written";
        EXPECT_EQ(renderer.Navigated().size(), c.loads ? 2u : 1u);
        EXPECT_EQ(renderer.Navigated().back(), QStringLiteral("about:blank"));
        EXPECT_FALSE(QFileInfo::exists(Path("out.bmp")));
        EXPECT_TRUE(Idle(form));
    }
    // Corrected, the next run goes through.
    renderer.loadError.clear();
    form.Edit2->setText(QStringLiteral("800"));
    form.Edit3->setText(QStringLiteral("600"));
    Run();
    EXPECT_EQ(dialogs.What().back(), kCompleted);
    EXPECT_EQ(QImage(Path("out.bmp")).size(), QSize(800, 600));
    EXPECT_TRUE(Idle(form));
}

TEST_F(ScriptedRun, AFileErrorBoxSaysWhatTheCommandLineSays) {
    // The fixed text, then the system's reason, as on standard error.
    const std::string missing = Path("missing/out.bmp").toStdString();
    const std::pair<std::string, std::string> cases[] = {
        {missing, "Cannot create file " + missing + ". No such file or directory."},
        {"/dev/full", "Stream write error. No space left on device."},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        ConfirmWith(QString::fromStdString(path));
        Run();
        EXPECT_EQ(dialogs.What().back(), "error: " + text);
        EXPECT_TRUE(Idle(form));
    }
}

// The confirmed name's .bmp, .png, .jpg or .jpeg, in any case, decides the file's
// format and the completion's word over TARVELO_FORMAT; another name takes the variable's.
TEST_F(ScriptedRun, TheConfirmedNameDecidesTheFormat) {
    const struct {
        PictureFormat variable;
        const char* name;
        const char* written;  // the file's format, as QImageReader finds it in its bytes
    } cases[] = {
        {PictureFormat::Bmp, "out.png", "png"},
        {PictureFormat::Png, "out.bmp", "bmp"},
        {PictureFormat::Bmp, "out.PNG", "png"},
        {PictureFormat::Png, "out", "png"},
        {PictureFormat::Bmp, "out", "bmp"},
        {PictureFormat::Bmp, "out.jpg", "jpeg"},
        {PictureFormat::Png, "out.JPEG", "jpeg"},
        {PictureFormat::Jpeg, "out", "jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + FormatExtension(c.variable));
        SetOutputFormat(c.variable);
        const OnExit restored([] { SetOutputFormat(PictureFormat::Bmp); });
        ConfirmWith(Path(c.name));
        Run();
        const QString word = QString::fromLatin1(c.written).toUpper();
        EXPECT_EQ(dialogs.What().back(), "message: WebSite Load and Saved in " + word.toStdString() + " = Completed");
        QImageReader reader(Path(c.name));
        reader.setDecideFormatFromContent(true);
        EXPECT_EQ(reader.format().toStdString(), c.written);
        QFile::remove(Path(c.name));
    }
}

TEST_F(ScriptedRun, TheDialogStartsWithTheLastConfirmedPath) {
    const QString first = Path("first.bmp");
    std::vector<std::optional<QString>> answers = {first, std::nullopt, std::nullopt};
    size_t next = 0;
    dialogs.answer = [&](const QString& lastPath) {
        // After the answers above, take what the dialog offers: the same file again.
        return next < answers.size() ? answers[next++] : std::optional<QString>(lastPath);
    };
    for (int run = 0; run < 4; ++run)
        Run();
    // A cancel leaves the remembered path as it was.
    EXPECT_EQ(dialogs.offeredPaths, (std::vector<QString>{QString(), first, first, first}));
    EXPECT_EQ(dialogs.What(), (std::vector<std::string>{"save", kCompleted, "save", kCancelled, "save", kCancelled,
                                                        "save", kCompleted}));
    EXPECT_TRUE(QFileInfo::exists(first));
}

// Chromium on a page from a file: what the user gets in the file.
class ChromiumRun : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        // Closing the window ended its browser and removed its profile.
        EXPECT_TRUE(test::NothingLeftBehind(QDir::tempPath().toStdString()));
    }
    QTemporaryDir dir;
};

QString FixtureUrl(const char* name) {
    return QUrl::fromLocalFile(QStringLiteral(TARVELO_UI_FIXTURES "/") + QLatin1String(name)).toString();
}

// The colours of a picture at named points, for one comparison with a clear message.
std::string Colours(const QImage& image, std::initializer_list<QPoint> points) {
    std::string all;
    for (const QPoint& point : points) {
        const QColor colour = image.pixelColor(point);
        all += QStringLiteral("(%1,%2)=%3 ").arg(point.x()).arg(point.y()).arg(colour.name()).toStdString();
    }
    return all;
}

TEST_F(ChromiumRun, RunWritesThePageAndBlanksTheBrowserTwiceOver) {
    ui::TForm1 form(std::make_unique<tarvelo::browser::ChromiumRenderer>());
    form.show();
    RecordingDialogs dialogs(form);
    const QString file = dir.filePath(QStringLiteral("page.bmp"));
    dialogs.answer = [&](const QString& lastPath) {
        return std::optional<QString>(lastPath.isEmpty() ? file : lastPath);
    };
    form.Edit1->setText(FixtureUrl("corners.html"));
    auto blank = [&] {
        return QTest::qWaitFor([&] { return !form.WB1().RootMarkup(tarvelo::Deadline::In(std::chrono::seconds(10))).contains(QLatin1String("top-left")); }, 10000);
    };

    // Auto Size, whatever the disabled boxes hold: the whole page, 1000 x 700.
    form.Edit2->setText(QStringLiteral("not a number"));
    form.Edit3->clear();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_EQ(dialogs.What(), (std::vector<std::string>{"save", kCompleted}));
    EXPECT_TRUE(Idle(form));
    EXPECT_TRUE(blank()) << "the browser went to about:blank";
    QImage picture(file);
    ASSERT_EQ(picture.size(), QSize(1000, 700));
    EXPECT_EQ(Colours(picture, {{0, 0}, {500, 350}, {999, 699}}), "(0,0)=#ff0000 (500,350)=#0000ff (999,699)=#008000 ");

    // Again, Manual Size 800 x 600, into the file the dialog offers: replaced, no question.
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    form.Edit2->setText(QStringLiteral("800"));
    form.Edit3->setText(QStringLiteral("600"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_EQ(dialogs.offeredPaths.back(), file);
    ASSERT_EQ(dialogs.What().back(), kCompleted);
    EXPECT_TRUE(Idle(form));
    EXPECT_TRUE(blank());
    picture = QImage(file);
    ASSERT_EQ(picture.size(), QSize(800, 600));
    EXPECT_EQ(Colours(picture, {{0, 0}, {799, 599}}), "(0,0)=#ff0000 (799,599)=#0000ff ");

    // An empty URL box goes to the browser as it is; the refusal is shown and the
    // window comes back.
    form.Edit1->clear();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_EQ(dialogs.What().back().rfind("error: ", 0), 0u) << dialogs.What().back();
    EXPECT_TRUE(Idle(form));
}

}  // namespace
}  // namespace tarvelo::uitest
