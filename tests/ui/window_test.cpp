// The window as a user meets it: its controls where the layout puts them, the
// keyboard and the mouse on the real widgets, the link label.
#include "FormHarness.h"

#include "common/OnExit.h"
#include "common/PictureFormat.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QUrl>

#include <cstring>

namespace tarvelo::uitest {
namespace {

// The casts are tried in turn, and a push button and a radio button both answer as
// QAbstractButton. A plain frame or a slider matches none and gives an empty string, which is why
// their rows in the table below hold "". So does a label that shows only a picture.
QString TextOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* box = qobject_cast<QGroupBox*>(widget))
        return box->title();
    return {};
}

// One row of the expected layout. The geometry is relative to the parent, as QWidget::geometry()
// reports it, so moving a panel does not change the rows of the controls inside it.
struct Control {
    const char* name;
    const char* kind;  // the Qt class that stands for the control's kind
    const char* parent;
    QRect geometry;    // width -1: follows the text
    QString text;
    bool enabled;
    bool shown;
    int checked;  // -1: no check state
};

TEST(Window, EveryControlHasItsPlaceTextAndState) {
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    // The rows are looked up by name, so their order does not matter. The three panels fill the
    // window from the top: 65 pixels, then 2, then 203, which ends at 270, the height that the
    // next test expects of the window.
    const std::vector<Control> table = {
        {"Panel2", "QFrame", "Form1", {0, 0, 305, 65}, "", true, true, -1},
        {"Image2", "QLabel", "Panel2", {0, 0, 306, 65}, "", true, true, -1},
        {"Panel3", "QFrame", "Form1", {0, 65, 305, 2}, "", true, true, -1},
        {"Panel1", "QFrame", "Form1", {0, 67, 305, 203}, "", true, true, -1},
        {"GroupBox1", "QGroupBox", "Panel1", {8, 8, 289, 169}, " Control ", true, true, -1},
        {"Edit1", "QLineEdit", "GroupBox1", {8, 24, 225, 23}, "https://www.wikipedia.org/", true, true, -1},
        {"Button1", "QPushButton", "GroupBox1", {240, 24, 41, 25}, "Run", true, true, -1},
        {"Label2", "QLabel", "GroupBox1", {8, 56, 59, 15}, "Delay(sec)", true, true, -1},
        {"TrackBar1", "QSlider", "GroupBox1", {72, 56, 209, 17}, "", true, true, -1},
        {"RadioButton1", "QRadioButton", "GroupBox1", {16, 88, 97, 17}, "Auto Size", true, true, 1},
        {"RadioButton2", "QRadioButton", "GroupBox1", {136, 88, 129, 17}, "Manual Size", true, true, 0},
        {"Label3", "QLabel", "GroupBox1", {152, 112, 16, 15}, "X : ", true, true, -1},
        {"Edit2", "QLineEdit", "GroupBox1", {168, 112, 89, 23}, "800", false, true, -1},
        {"Label4", "QLabel", "GroupBox1", {152, 136, 13, 15}, "Y :", true, true, -1},
        {"Edit3", "QLineEdit", "GroupBox1", {168, 136, 89, 23}, "600", false, true, -1},
        {"Panel4", "QLabel", "Panel1", {8, 8, 289, 169}, "Waiting for Load&Saving ....", true, false, -1},
        {"Label1", "QLabel", "Panel1", {192, 184, -1, 15}, ui::TForm1::kHomePage, true, true, -1},
    };
    for (const Control& row : table) {
        SCOPED_TRACE(row.name);
        // findChild searches through all levels below the form, so a control in the wrong
        // container would still be found. The parent is therefore compared on its own.
        QWidget* widget = form.findChild<QWidget*>(QLatin1String(row.name));
        ASSERT_NE(widget, nullptr);
        // inherits() also accepts a subclass, so a control may be of a class derived from the one
        // named in the row.
        EXPECT_TRUE(widget->inherits(row.kind)) << widget->metaObject()->className();
        EXPECT_EQ(widget->parentWidget()->objectName(), QLatin1String(row.parent));
        QRect expected = row.geometry;
        // The width of a text depends on the font in use, so it is only bounded. Label1 starts at
        // 192 in a panel at the window's left edge, which leaves it at most 305 - 192 = 113
        // pixels. The real width then goes into the expected rectangle, so the comparison below
        // still checks position and height exactly.
        if (expected.width() < 0) {
            // Wide enough for its whole text, and all of it inside the window.
            EXPECT_GE(widget->width(), widget->fontMetrics().horizontalAdvance(row.text));
            EXPECT_LE(widget->mapTo(&form, QPoint(widget->width(), 0)).x(), form.width());
            expected.setWidth(widget->width());
        }
        EXPECT_EQ(widget->geometry(), expected);
        EXPECT_EQ(TextOf(widget), row.text);
        EXPECT_EQ(widget->isEnabled(), row.enabled);
        // isHidden() tells whether this widget itself was hidden, whatever its parents do. Panel4
        // is the one row that expects it.
        EXPECT_EQ(!widget->isHidden(), row.shown);
        // The cast yields null for a control that is no button, so rows marked -1 must not get
        // here.
        if (row.checked >= 0) {
            EXPECT_EQ(qobject_cast<QAbstractButton*>(widget)->isChecked(), row.checked == 1);
        }
        // Only the link label has a tooltip.
        EXPECT_EQ(widget->toolTip().isEmpty(), std::strcmp(row.name, "Label1") != 0);
    }
}

TEST(Window, IsFixedCentredAndDrawnInTheLayoutsFontsAndColours) {
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Tarvelo v 0.9e"));
    EXPECT_EQ(form.size(), QSize(305, 270));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the user cannot resize it";
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
    const QRect screen = form.screen()->availableGeometry();
    // Centring divides whole pixels by two, so one pixel of difference, over both directions
    // together, is let through as rounding.
    EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 1);

    const QPalette& palette = form.palette();
    EXPECT_EQ(palette.color(QPalette::Window), palette.color(QPalette::Button)) << "button face";
    EXPECT_EQ(form.Panel2->palette().color(QPalette::Window), QColor(Qt::white));
    // A child widget lets its parent's background show through unless it fills its own, so the
    // white in the palette is not enough by itself.
    EXPECT_TRUE(form.Panel2->autoFillBackground());

    // Chosen by name, so that the system's alias for Arial applies.
    const QFontInfo font(form.font());
    // form.font() holds the family that was asked for, while QFontInfo holds the one the system
    // found for it. The two are checked separately because they may differ.
    EXPECT_EQ(form.font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_TRUE(font.family() == QLatin1String("Arial") || font.family() == QLatin1String("Liberation Sans"))
        << font.family().toStdString();
    EXPECT_EQ(form.Edit1->font().pixelSize(), 12) << "the controls use the window's font";

    auto* panel4 = qobject_cast<QLabel*>(form.Panel4);
    EXPECT_EQ(panel4->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(QFontInfo(panel4->font()).pixelSize(), 13);
    EXPECT_TRUE(panel4->font().bold());
    EXPECT_EQ(panel4->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(panel4->palette().color(QPalette::Window), palette.color(QPalette::Button));
    EXPECT_TRUE(panel4->autoFillBackground());
    EXPECT_EQ(panel4->alignment(), Qt::AlignCenter);
    // Siblings are painted in the order of the children list, the later ones on top. Both widgets
    // have the same rectangle in Panel1, so this order alone decides whether the waiting text
    // covers the controls.
    EXPECT_GT(form.Panel1->children().indexOf(panel4), form.Panel1->children().indexOf(form.GroupBox1))
        << "the waiting panel lies above the group box";
    EXPECT_EQ(panel4->focusPolicy(), Qt::NoFocus);

    EXPECT_EQ(form.Label1->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(form.Label1->font().underline());
    // In a dialog Qt lets Enter press a default or auto-default button, so both properties have to
    // be off.
    EXPECT_FALSE(form.Button1->isDefault());
    EXPECT_FALSE(form.Button1->autoDefault());

    // The slider: range, steps, a tick at every second and a thumb 10 pixels long.
    QSlider* slider = form.TrackBar1;
    EXPECT_EQ(slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 10);
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(slider->singleStep(), 1);
    EXPECT_EQ(slider->pageStep(), 2);
    EXPECT_EQ(slider->tickPosition(), QSlider::TicksBelow);
    EXPECT_EQ(slider->tickInterval(), 1);
    // The slider's own initStyleOption() is protected, so the option is filled in by hand with
    // what the style needs to place the thumb. A field left out keeps its default. The position
    // stays 0, which agrees with the value checked above.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    option.subControls = QStyle::SC_SliderHandle;
    EXPECT_EQ(slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).width(),
              10);
}

// Width, height, bit depth and colour type from a PNG file's header.
struct PngHeader {
    quint32 width = 0, height = 0;
    // The colour type starts at -1 because 0 is a real one in PNG, greyscale. A header that could
    // not be read therefore matches no expectation.
    int depth = 0, colourType = -1;
};
// Reads the file's raw bytes, because a decoded QImage tells how the pixels lie in memory and not
// how the file stores them. A file that does not open, is too short or is no PNG gives the default
// header, and the caller's comparisons then fail.
PngHeader ReadPngHeader(const QString& path) {
    QFile file(path);
    PngHeader header;
    if (!file.open(QIODevice::ReadOnly))
        return header;
    // 33 bytes are the signature (8) and the whole first chunk: length (4), type (4), data (13)
    // and checksum (4). The type is therefore at offset 12 and the data begins at 16.
    const QByteArray bytes = file.read(33);
    if (bytes.size() < 33 || !bytes.startsWith("\x89PNG\r\n\x1a\n") || bytes.mid(12, 4) != "IHDR")
        return header;
    // PNG stores numbers with the high byte first. The bytes 0, 0, 1, 50 give 1 * 256 + 50 = 306,
    // the banner's width. Each byte goes through uchar because a plain char of 128 or more may be
    // negative and would fill the higher bits with ones.
    auto be32 = [&](int at) {
        return quint32(uchar(bytes[at])) << 24 | quint32(uchar(bytes[at + 1])) << 16 |
               quint32(uchar(bytes[at + 2])) << 8 | quint32(uchar(bytes[at + 3]));
    };
    header.width = be32(16);
    header.height = be32(20);
    header.depth = uchar(bytes[24]);
    header.colourType = uchar(bytes[25]);
    return header;
}

TEST(Window, ShipsItsBannerAndIconInTheBinary) {
    // The banner in 24-bit colour (8 bits a channel, no alpha), the icon in 256 colours.
    const PngHeader banner = ReadPngHeader(QStringLiteral(":/tarvelo/banner.png"));
    EXPECT_EQ(banner.width, 306u);
    EXPECT_EQ(banner.height, 65u);
    EXPECT_EQ(banner.depth, 8);
    // In PNG, type 2 is true colour without alpha and type 3, expected of the icon below, takes
    // its colours from a palette.
    EXPECT_EQ(banner.colourType, 2);
    const PngHeader icon = ReadPngHeader(QStringLiteral(":/tarvelo/tarvelo.png"));
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    EXPECT_EQ(icon.depth, 8);
    EXPECT_EQ(icon.colourType, 3);

    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    // Shown at its natural size, not stretched: its last column falls outside the panel.
    const QPixmap shown = qobject_cast<QLabel*>(form.Image2)->pixmap();
    EXPECT_EQ(shown.size(), QSize(306, 65));
    EXPECT_FALSE(qobject_cast<QLabel*>(form.Image2)->hasScaledContents());
    EXPECT_EQ(form.windowIcon().pixmap(32, 32).size(), QSize(32, 32));
}

// Under the name the banner says the format the window writes (TARVELO_FORMAT's): the
// only part of it that differs from one format to another, and drawn on the banner.
TEST(Window, TheBannerNamesTheFormatItWrites) {
    // The rectangle covers rows 40 to 57 and runs from column 60 to the banner's right edge, since
    // 60 + 246 = 306.
    const QRect subtitle(60, 40, 246, 18);
    // QImage's comparison takes images of different formats as unequal, so each picture is brought
    // to RGB32 before it is compared.
    const QImage bare = QImage(QStringLiteral(":/tarvelo/banner.png")).convertToFormat(QImage::Format_RGB32);
    // Keeps one side of the rectangle and blackens the other, so that two pictures can be compared
    // on that side alone. With inside false, pixel (60, 40) lies in the subtitle, true != false,
    // and is blackened, while (0, 0) is kept.
    const auto part = [](const QImage& image, const QRect& rect, bool inside) {
        QImage copy = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < copy.height(); ++y)
            for (int x = 0; x < copy.width(); ++x)
                if (rect.contains(x, y) != inside)
                    copy.setPixel(x, y, 0);
        return copy;
    };
    std::vector<QImage> banners;
    for (const PictureFormat format : {PictureFormat::Bmp, PictureFormat::Png, PictureFormat::Jpeg}) {
        SCOPED_TRACE(FormatName(format));
        SetOutputFormat(format);
        // The format is shared by the whole process, so it goes back to bmp for the tests that
        // follow. Declared before the window, this object is destroyed after it.
        const OnExit restored([] { SetOutputFormat(PictureFormat::Bmp); });
        ScriptedForm scripted;
        auto* image = qobject_cast<QLabel*>(scripted.form->Image2);
        EXPECT_EQ(image->accessibleName().toStdString(),
                  std::string("Tarvelo: web page  \u2192  ") + FormatName(format) + " picture");
        banners.push_back(image->pixmap().toImage().convertToFormat(QImage::Format_RGB32));
        ASSERT_EQ(banners.back().size(), QSize(306, 65));
        EXPECT_NE(part(banners.back(), subtitle, true), part(bare, subtitle, true)) << "no subtitle drawn";
        EXPECT_EQ(part(banners.back(), subtitle, false), part(bare, subtitle, false));
    }
    // The indexes follow the order of the loop: bmp, png, jpeg. A failed ASSERT in the loop leaves
    // the test, so all three pictures exist here.
    EXPECT_NE(part(banners[0], subtitle, true), part(banners[1], subtitle, true));
    EXPECT_NE(part(banners[1], subtitle, true), part(banners[2], subtitle, true));
}

// Tab from the URL box around the window: the names of the controls it stops at, and
// whether each text box it enters has its whole text selected.
std::vector<std::string> TabRound(Qt::Key key, int presses) {
    std::vector<std::string> stops;
    for (int i = 0; i < presses; ++i) {
        // The key goes to whatever has the focus now, so each press starts from the previous stop.
        // Some control must hold the focus before the first call.
        QTest::keyClick(QApplication::focusWidget(), key);
        QWidget* focus = QApplication::focusWidget();
        std::string stop = focus ? focus->objectName().toStdString() : "none";
        // The remark becomes part of the stop's name, so a box that was entered without its text
        // selected makes the caller's list comparison fail and shows which one it was.
        if (auto* edit = qobject_cast<QLineEdit*>(focus); edit && edit->selectedText() != edit->text())
            stop += " (not all selected)";
        stops.push_back(stop);
    }
    return stops;
}

TEST(Window, TabVisitsTheControlsInOrderAndSelectsEachTextBoxWhole) {
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    // The rounds below start from the focused control, so without this one their lists would mean
    // nothing.
    ASSERT_EQ(QApplication::focusWidget(), form.Edit1);
    EXPECT_EQ(form.Edit1->selectedText(), form.Edit1->text()) << "ready for a new address";

    // Auto Size: the size boxes are disabled, and of the option buttons only the
    // checked one is a stop.
    EXPECT_EQ(TabRound(Qt::Key_Tab, 5),
              (std::vector<std::string>{"Button1", "TrackBar1", "RadioButton1", "Edit1", "Button1"}));

    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    // The click left the focus away from the URL box, so the round's start is set again. With the
    // selection cleared, a fully selected Edit1 at the end of the round can only come from the Tab
    // that entered it.
    form.Edit1->setFocus(Qt::MouseFocusReason);
    form.Edit1->deselect();
    EXPECT_EQ(TabRound(Qt::Key_Tab, 6),
              (std::vector<std::string>{"Button1", "TrackBar1", "RadioButton2", "Edit2", "Edit3", "Edit1"}));
    // The round before ended on Edit1, so going backwards meets Edit3 first.
    EXPECT_EQ(TabRound(Qt::Key_Backtab, 2), (std::vector<std::string>{"Edit3", "Edit2"}));
}

TEST(Window, AClickInTheUrlBoxSelectsItsWholeText) {
    ScriptedForm scripted;
    QLineEdit* edit = scripted.form->Edit1;
    struct Case {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"caret only", [&] { edit->setCursorPosition(5); }},
        {"part selected", [&] { edit->setSelection(3, 4); }},
        {"all selected already", [&] { edit->selectAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case ends with the whole text selected, so the starting state has to be made anew
        // each time.
        c.before();
        // By itself a line edit answers a click by dropping the selection and placing the caret
        // there, so the full selection afterwards has to come from the window's own handling.
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(40, edit->height() / 2));
        EXPECT_EQ(edit->selectionStart(), 0);
        EXPECT_EQ(edit->selectedText(), edit->text());
    }
    // A double click selects a word first; the button's release selects everything.
    QTest::mouseDClick(edit, Qt::LeftButton, {}, QPoint(40, edit->height() / 2));
    QTest::mouseRelease(edit, Qt::LeftButton, {}, QPoint(40, edit->height() / 2));
    EXPECT_EQ(edit->selectedText(), edit->text());
}

TEST(Window, SizeOptionsGovernTheBoxesAndKeepWhatWasTyped) {
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    // Puts the state and text of both boxes into one string, such as "on 800 on 600", so that a
    // single comparison covers all four values.
    auto boxes = [&] {
        return std::string(form.Edit2->isEnabled() ? "on " : "off ") + form.Edit2->text().toStdString() + " " +
               (form.Edit3->isEnabled() ? "on " : "off ") + form.Edit3->text().toStdString();
    };
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    EXPECT_TRUE(form.RadioButton2->isChecked());
    EXPECT_FALSE(form.RadioButton1->isChecked()) << "one group";
    EXPECT_EQ(boxes(), "on 800 on 600");
    // Typing replaces the selected text. Without the selection the digits would be added to the
    // 800 already there.
    form.Edit2->selectAll();
    QTest::keyClicks(form.Edit2, "1024");
    form.Edit3->selectAll();
    QTest::keyClicks(form.Edit3, "768");

    QTest::mouseClick(form.RadioButton1, Qt::LeftButton);
    EXPECT_EQ(boxes(), "off 1024 off 768");
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    EXPECT_EQ(boxes(), "on 1024 on 768");

    // A click on the option that is already checked runs nothing.
    form.Edit2->setEnabled(false);
    QTest::mouseClick(form.RadioButton2, Qt::LeftButton);
    EXPECT_TRUE(form.RadioButton2->isChecked());
    // The box was disabled by hand while Manual Size stayed checked. Had the option's handler run
    // again, it would have enabled the box.
    EXPECT_FALSE(form.Edit2->isEnabled());
    form.Edit2->setEnabled(true);

    // By keyboard: an arrow key checks the neighbour, and its handler runs.
    form.RadioButton2->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form.RadioButton2, Qt::Key_Left);
    EXPECT_TRUE(form.RadioButton1->isChecked());
    EXPECT_EQ(boxes(), "off 1024 off 768");
    // The arrow key moved the focus to the other option along with the check, so the next key goes
    // to the focused widget.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_TRUE(form.RadioButton2->isChecked());
    EXPECT_EQ(boxes(), "on 1024 on 768");
}

TEST(Window, TheDelaySliderStepsByOneAndByTwo) {
    ScriptedForm scripted;
    QSlider* slider = scripted.form->TrackBar1;
    slider->setFocus(Qt::TabFocusReason);
    // The keys move by the single step of 1 or the page step of 2, as in 5 to 3 for Page Down.
    // Right at 10 and Left at 0 stay where they are, and End goes to the maximum.
    struct Case {
        int from;
        Qt::Key key;
        int to;
    } cases[] = {
        {0, Qt::Key_Right, 1}, {0, Qt::Key_PageUp, 2}, {5, Qt::Key_PageDown, 3},
        {10, Qt::Key_Right, 10}, {0, Qt::Key_Left, 0}, {3, Qt::Key_End, 10},
    };
    for (const Case& c : cases) {
        slider->setValue(c.from);
        QTest::keyClick(slider, c.key);
        EXPECT_EQ(slider->value(), c.to) << "from " << c.from << " key " << c.key;
    }
    // A click in the channel beside the thumb moves it by a page, not to the click.
    slider->setValue(0);
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.maximum = slider->maximum();
    option.tickPosition = slider->tickPosition();
    const QRect channel = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    // Five pixels from the channel's right end, far from the thumb, which stands at the left at 0
    // and has hardly moved at 2. A slider that jumped to the click would land near 10, while
    // paging gives 2 and then 4.
    const QPoint nearTheEnd(channel.right() - 5, channel.center().y());
    QTest::mouseClick(slider, Qt::LeftButton, {}, nearTheEnd);
    EXPECT_EQ(slider->value(), 2);
    QTest::mouseClick(slider, Qt::LeftButton, {}, nearTheEnd);
    EXPECT_EQ(slider->value(), 4);
}

TEST(Window, EnterInTheUrlBoxStartsNothing) {
    ScriptedForm scripted;
    ui::TForm1& form = *scripted.form;
    RecordingDialogs dialogs(form, scripted.renderer);
    form.Edit1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    QTest::keyClick(form.Edit1, Qt::Key_Enter);
    // Gives anything that the keys may have queued a chance to run before the checks that nothing
    // happened.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs.moments.empty());
    EXPECT_TRUE(scripted.renderer->log.empty());
    EXPECT_TRUE(form.Button1->isEnabled());
    EXPECT_TRUE(form.Panel4->isHidden());
}

// Takes the URLs that the window hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    // QDesktopServices finds this slot by its name as a string, so the class needs Q_OBJECT and
    // the moc include at the end, and a new name must also be given to setUrlHandler, where the
    // compiler would not notice a mismatch.
    void Open(const QUrl& url) { opened.push_back(url); }
};

TEST(Window, TheLinkLabelTurnsBlueAndBlackAndOpensTheHomePage) {
    // A window-text colour that is not black shows that leaving sets black itself.
    const QPalette saved = QApplication::palette();
    QPalette unusual = saved;
    unusual.setColor(QPalette::WindowText, QColor(0, 100, 0));
    QApplication::setPalette(unusual);
    {
        // The inner block ends the window's life before the application's palette is put back.
        ScriptedForm scripted;
        ui::TForm1& form = *scripted.form;
        QLabel* label = form.Label1;
        auto colour = [&] { return label->palette().color(QPalette::WindowText); };
        EXPECT_EQ(colour(), QColor(0, 100, 0)) << "the window's text colour at first";

        // The mouse moves are sent to the form, so the label's centre is translated into the
        // form's coordinates.
        const QPoint inside = label->mapTo(&form, label->rect().center());
        QTest::mouseMove(&form, inside);
        // qWaitFor keeps processing events until the colour changes or its time runs out, so the
        // test does not depend on the move being handled at once.
        EXPECT_TRUE(QTest::qWaitFor([&] { return colour() == QColor(0, 0, 255); })) << "blue";
        // This point is in Panel1, left of the group box that begins at column 8, and so well away
        // from the label.
        QTest::mouseMove(&form, QPoint(5, 150));
        EXPECT_TRUE(QTest::qWaitFor([&] { return colour() == QColor(0, 0, 0); })) << "black";
        QTest::mouseMove(&form, inside);
        EXPECT_TRUE(QTest::qWaitFor([&] { return colour() == QColor(0, 0, 255); })) << "blue";

        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
        QTest::mouseClick(label, Qt::LeftButton);
        // The handler is taken away before the checks, because a failed ASSERT leaves the test and
        // destroys the catcher while Qt would still point to it.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        ASSERT_EQ(catcher.opened.size(), 1u);
        EXPECT_EQ(catcher.opened[0].toString(), label->text()) << "the address it shows";
    }
    QApplication::setPalette(saved);
}

}  // namespace
}  // namespace tarvelo::uitest

#include "window_test.moc"
