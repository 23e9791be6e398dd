#include "ui/Unit1.h"

#include "common/Errors.h"
#include "common/OnExit.h"
#include "common/PictureFormat.h"
#include "console/ErrorBoxText.h"
#include "ui/Banner.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

// The pictures are linked from a static library: nothing else would pull them in.
static void InitResources() { Q_INIT_RESOURCE(tarvelo); }

namespace tarvelo::ui {

// A placeholder until the project has a home page; short enough to fit beside the group box.
const QString TForm1::kHomePage = QStringLiteral("https://tarvelo.test");
const QString TForm1::kDefaultUrl = QStringLiteral("https://www.wikipedia.org/");
const QString TForm1::kUsage = QStringLiteral("Error parameters !") + QStringLiteral("\r\r") +
                               QString(56, QLatin1Char('-')) + QStringLiteral("\r\r") +
                               QStringLiteral("[Usage] Tarvelo <FileName> <URL> <delay time>") +
                               QStringLiteral("\r\r") + QString(18, QLatin1Char(' ')) +
                               QStringLiteral("* Parameters Don't use Space. *");

namespace {

QFont PixelFont(int pixels, bool bold) {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void SetColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

// The look the layout expects where the toolkit's style differs: the group box's
// etched frame runs through the middle of its caption, and the slider has a thumb
// 10 pixels long that a click in the channel moves by a page.
class FormStyle : public QProxyStyle {
public:
    explicit FormStyle(QObject* owner) { setParent(owner); }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_SliderLength)
            return 10;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return Qt::NoButton;
        if (hint == SH_Slider_PageSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || !box)
            return QProxyStyle::drawComplexControl(control, option, painter, widget);
        const QFontMetrics& metrics = option->fontMetrics;
        const QRect caption(option->rect.left() + 8, option->rect.top(), metrics.horizontalAdvance(box->text),
                            metrics.height());
        const QRect frame = option->rect.adjusted(0, metrics.height() / 2, -1, -1);
        painter->save();
        painter->setClipRegion(QRegion(option->rect) - caption);
        painter->setPen(option->palette.color(QPalette::Light));
        painter->drawRect(frame.adjusted(1, 1, 0, 0));
        painter->setPen(option->palette.color(QPalette::Dark));
        painter->drawRect(frame.adjusted(0, 0, -1, -1));
        painter->restore();
        drawItemText(painter, caption, Qt::AlignLeft | Qt::AlignVCenter, option->palette,
                     option->state & State_Enabled, box->text, QPalette::WindowText);
    }
};

// A text box that reports a mouse click after it has handled the click itself,
// so that what the handler selects is not undone by the box's own release.
class ClickableEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLineEdit::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
            onClick();
    }
};

// A label that reports the mouse entering, leaving and clicking it.
class LinkLabel : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> onEnter, onLeave, onClick;

protected:
    void enterEvent(QEnterEvent* event) override {
        QLabel::enterEvent(event);
        if (onEnter)
            onEnter();
    }
    void leaveEvent(QEvent* event) override {
        QLabel::leaveEvent(event);
        if (onLeave)
            onLeave();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
            onClick();
    }
};

}  // namespace

int BitsPerPixelForDepth(int depth) {
    // The smallest BMP depth that holds the display's pixels: a depth between two
    // of them (15 bits, 5-5-5) is stored in the wider one and loses nothing.
    if (depth <= 0)
        return 32;
    for (int bits : {1, 4, 8, 16})
        if (depth <= bits)
            return bits;
    return 32;
}

int DisplayBitsPerPixel() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (Headless() || !screen)
        return 32;
    return BitsPerPixelForDepth(screen->depth());
}

TForm1::TForm1(std::unique_ptr<capture::Renderer> renderer, CommandLine commandLine, QWidget* parent)
    : QWidget(parent), commandLine_(std::move(commandLine)), renderer_(std::move(renderer)) {
    setWindowTitle(kTitle);
    BuildControls();
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(1000);
    job_ = std::make_unique<capture::CaptureJob>(*renderer_, *Timer2, *this, DisplayBitsPerPixel());
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
    InitResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowIcon(QIcon(QStringLiteral(":/tarvelo/tarvelo.png")));
    setFixedSize(305, 270);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
    // The font by its name, so that fontconfig's alias picks the metric twin of Arial.
    setFont(PixelFont(12, false));
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);

    auto named = [](auto* widget, const char* name, int x, int y, int w, int h) {
        widget->setObjectName(QLatin1String(name));
        widget->setGeometry(x, y, w, h);
        return widget;
    };

    Panel2 = named(new QFrame(this), "Panel2", 0, 0, 305, 65);
    Panel2->setAutoFillBackground(true);
    SetColour(Panel2, QPalette::Window, Qt::white);
    // At its natural size from the top-left corner: the last column falls outside.
    Image2 = named(new QLabel(Panel2), "Image2", 0, 0, 306, 65);
    Image2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image2->setPixmap(BannerPixmap(OutputFormat()));
    Image2->setAccessibleName(QStringLiteral("Tarvelo: ") + BannerSubtitle(OutputFormat()));

    // A lowered bevel one pixel wide: a shadow row over a highlight row.
    Panel3 = named(new QFrame(this), "Panel3", 0, 65, 305, 2);
    Panel3->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    Panel3->setLineWidth(1);

    Panel1 = named(new QFrame(this), "Panel1", 0, 67, 305, 203);
    GroupBox1 = named(new QGroupBox(QStringLiteral(" Control "), Panel1), "GroupBox1", 8, 8, 289, 169);
    GroupBox1->setStyle(new FormStyle(GroupBox1));

    auto* urlEdit = named(new ClickableEdit(kDefaultUrl, GroupBox1), "Edit1", 8, 24, 225, 23);
    urlEdit->onClick = [this] { Edit1Click(); };
    Edit1 = urlEdit;
    Button1 = named(new QPushButton(QStringLiteral("Run"), GroupBox1), "Button1", 240, 24, 41, 25);
    // Not the window's default button: Enter in the URL box starts nothing.
    Button1->setAutoDefault(false);
    Button1->setDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    Label2 = named(new QLabel(QStringLiteral("Delay(sec)"), GroupBox1), "Label2", 8, 56, 59, 15);
    TrackBar1 = named(new QSlider(Qt::Horizontal, GroupBox1), "TrackBar1", 72, 56, 209, 17);
    TrackBar1->setStyle(new FormStyle(TrackBar1));
    TrackBar1->setRange(0, 10);
    TrackBar1->setValue(0);
    TrackBar1->setSingleStep(1);
    TrackBar1->setPageStep(2);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);

    RadioButton1 = named(new QRadioButton(QStringLiteral("Auto Size"), GroupBox1), "RadioButton1", 16, 88, 97, 17);
    RadioButton1->setChecked(true);
    RadioButton2 = named(new QRadioButton(QStringLiteral("Manual Size"), GroupBox1), "RadioButton2", 136, 88, 129, 17);
    // On becoming checked only, by mouse or keyboard: a click on the checked one runs nothing.
    connect(RadioButton1, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton1Click(); });
    connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton2Click(); });

    Label3 = named(new QLabel(QStringLiteral("X : "), GroupBox1), "Label3", 152, 112, 16, 15);
    Edit2 = named(new QLineEdit(QStringLiteral("800"), GroupBox1), "Edit2", 168, 112, 89, 23);
    Edit2->setEnabled(false);
    Label4 = named(new QLabel(QStringLiteral("Y :"), GroupBox1), "Label4", 152, 136, 13, 15);
    Edit3 = named(new QLineEdit(QStringLiteral("600"), GroupBox1), "Edit3", 168, 136, 89, 23);
    Edit3->setEnabled(false);
    for (QLabel* label : {Label2, Label3, Label4})
        label->setTextFormat(Qt::PlainText);
    // Qt's text boxes cut what is typed or pasted at 32,767 characters without a
    // word; a URL or a number of any length goes to the job whole.
    for (QLineEdit* edit : {Edit1, Edit2, Edit3})
        edit->setMaxLength(std::numeric_limits<int>::max());

    // Made after the group box, so it lies above it. A label has no mnemonics, so
    // the ampersand shows as it is.
    Panel4 = named(new QLabel(QStringLiteral("Waiting for Load&Saving ...."), Panel1), "Panel4", 8, 8, 289, 169);
    Panel4->setTextFormat(Qt::PlainText);
    Panel4->setAlignment(Qt::AlignCenter);
    Panel4->setAutoFillBackground(true);
    Panel4->setFont(PixelFont(13, true));
    SetColour(Panel4, QPalette::WindowText, QColor(255, 0, 0));
    Panel4->hide();

    auto* link = named(new LinkLabel(kHomePage, Panel1), "Label1", 192, 184, 0, 15);
    link->onEnter = [this] { Label1MouseEnter(); };
    link->onLeave = [this] { Label1MouseLeave(); };
    link->onClick = [this] { Label1Click(); };
    Label1 = link;
    Label1->setTextFormat(Qt::PlainText);
    Label1->resize(Label1->sizeHint().width(), 15);
    Label1->setCursor(Qt::PointingHandCursor);
    Label1->setToolTip(QStringLiteral("Tarvelo's home page: news and downloads"));

    // The URL box has the focus, its text selected, so that a new address can be typed at once.
    Edit1->setFocus(Qt::OtherFocusReason);
    Edit1->selectAll();
}

void TForm1::FormCreate() {
    QCoreApplication::processEvents();
    if (commandLine_.HasParameters())
        Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    if (commandLine_.mode == CommandLine::Mode::Capture) {
        Panel4->show();
        Panel4->raise();
        const int32_t delay = commandLine_.DelaySeconds();
        const std::string& fileName = commandLine_.fileName;
        const QString url = QString::fromLocal8Bit(commandLine_.url.c_str());
        CapturePage(url, fileName, delay);
        QCoreApplication::exit(0);
        return;
    }
    CurrentDialogs().MessageBox(kUsage);
    QCoreApplication::exit(0);
}

void TForm1::CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds) {
    // A command-line capture tells a person at a terminal how far it has come; the
    // line is gone before anything else is printed.
    if (commandLine_.HasParameters())
        progress_.Start();
    const OnExit cleared([this] { progress_.Clear(); });
    job_->CapturePage(url, fileName, delaySeconds);
}

void TForm1::SetRunning(bool running) {
    Button1->setEnabled(!running);
    Edit1->setEnabled(!running);
    TrackBar1->setEnabled(!running);
    Panel4->setVisible(running);
    if (running)
        Panel4->raise();
}

void TForm1::ShowBlankPage() {
    try {
        renderer_->Navigate(QStringLiteral("about:blank"), Deadline::In(capture::limits::kCall));
    } catch (const Exception&) {
    }
}

void TForm1::Button1Click() {
    SetRunning(true);
    const std::optional<QString> path = CurrentDialogs().SaveFile(this, lastPath_);
    if (path) {
        lastPath_ = *path;
        const std::string fileName = path->toLocal8Bit().toStdString();
        try {
            CapturePage(Edit1->text(), fileName, TrackBar1->value());
        } catch (const EAbort&) {
            throw;  // the run was interrupted: the application ends
        } catch (const std::exception& error) {
            // No completion for a picture that was not written: the error box, then
            // the window comes back for the next try.
            CurrentDialogs().ErrorBox(console::ErrorBoxText(QString::fromLocal8Bit(error.what())));
            ShowBlankPage();
            SetRunning(false);
            return;
        }
        ShowBlankPage();
        CurrentDialogs().MessageBox(QStringLiteral("WebSite Load and Saved in %1 = Completed")
                                        .arg(QLatin1String(FormatName(FileFormat(fileName)))));
    } else {
        CurrentDialogs().MessageBox(QStringLiteral("Savefile don't selected = Cancel (Not Loading)"));
    }
    SetRunning(false);
}

void TForm1::Edit1Click() { Edit1->selectAll(); }
void TForm1::RadioButton1Click() {
    Edit2->setEnabled(false);
    Edit3->setEnabled(false);
}
void TForm1::RadioButton2Click() {
    Edit2->setEnabled(true);
    Edit3->setEnabled(true);
}
// Whether a browser opened is the desktop's business: a failure is not reported.
void TForm1::Label1Click() { QDesktopServices::openUrl(QUrl(kHomePage)); }
void TForm1::Label1MouseEnter() { SetColour(Label1, QPalette::WindowText, QColor(0, 0, 255)); }
void TForm1::Label1MouseLeave() { SetColour(Label1, QPalette::WindowText, QColor(0, 0, 0)); }

void TForm1::Terminate() {
    terminating_ = true;
    SetTerminating(true);
    QCoreApplication::quit();
}

void TForm1::closeEvent(QCloseEvent* event) {
    Terminate();
    event->accept();
}

capture::SizeChoice TForm1::ReadSizeChoice() const {
    return {RadioButton2->isChecked(), Edit2->text(), Edit3->text()};
}

bool TForm1::Terminating() const { return terminating_; }

void TForm1::Progress(const QString& text) { progress_.Show(text); }

void TForm1::Notice(const QString& text) {
    if (commandLine_.HasParameters()) {
        progress_.Clear();
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

}  // namespace tarvelo::ui
