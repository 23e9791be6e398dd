#include "ui/Unit1.h"

#include "browser/ChromiumRenderer.h"
#include "common/Errors.h"
#include "common/IntText.h"
#include "common/Params.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace tarvelo::ui {

const QString TForm1::kHomePage = QStringLiteral("https://tarvelo.example.org/");
const QString TForm1::kDefaultUrl = QStringLiteral("https://www.wikipedia.org/");
const QString TForm1::kUsage = QStringLiteral("Error parameters !") + QStringLiteral("\r\r") +
                               QString(56, QLatin1Char('-')) + QStringLiteral("\r\r") +
                               QStringLiteral("[Usage] Tarvelo <FileName> <URL> <delay time>") +
                               QStringLiteral("\r\r") + QString(18, QLatin1Char(' ')) +
                               QStringLiteral("* Parameters Don't use Space. *");

int DisplayBitsPerPixel() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (Headless() || !screen)
        return 32;
    const int depth = screen->depth();
    if (depth > 16)
        return 32;
    for (int bits : {16, 8, 4, 1})
        if (depth >= bits)
            return bits;
    return 32;
}

TForm1::TForm1(std::unique_ptr<capture::Renderer> renderer, QWidget* parent)
    : QWidget(parent), renderer_(std::move(renderer)) {
    // The browser starts now, while the window is made; the first use waits for it.
    if (!renderer_)
        renderer_ = std::make_unique<browser::ChromiumRenderer>();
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
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(305, 270);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(12);
    setFont(font);

    auto named = [](auto* widget, const char* name, int x, int y, int w, int h) {
        widget->setObjectName(QLatin1String(name));
        widget->setGeometry(x, y, w, h);
        return widget;
    };

    Panel2 = named(new QFrame(this), "Panel2", 0, 0, 305, 65);
    Panel2->setAutoFillBackground(true);
    Panel2->setStyleSheet(QStringLiteral("#Panel2 { background: white; }"));
    Image2 = named(new QLabel(Panel2), "Image2", 0, 0, 306, 65);
    Image2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Panel3 = named(new QFrame(this), "Panel3", 0, 65, 305, 2);
    Panel3->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    Panel3->setLineWidth(1);

    Panel1 = named(new QFrame(this), "Panel1", 0, 67, 305, 203);
    GroupBox1 = named(new QGroupBox(QStringLiteral(" Control "), Panel1), "GroupBox1", 8, 8, 289, 169);

    Edit1 = named(new QLineEdit(kDefaultUrl, GroupBox1), "Edit1", 8, 24, 225, 23);
    Edit1->installEventFilter(this);
    Button1 = named(new QPushButton(QStringLiteral("Run"), GroupBox1), "Button1", 240, 24, 41, 25);
    Button1->setAutoDefault(false);
    Button1->setDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    Label2 = named(new QLabel(QStringLiteral("Delay(sec)"), GroupBox1), "Label2", 8, 56, 59, 15);
    TrackBar1 = named(new QSlider(Qt::Horizontal, GroupBox1), "TrackBar1", 72, 56, 209, 17);
    TrackBar1->setRange(0, 10);
    TrackBar1->setValue(0);
    TrackBar1->setSingleStep(1);
    TrackBar1->setPageStep(2);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(1);

    RadioButton1 = named(new QRadioButton(QStringLiteral("Auto Size"), GroupBox1), "RadioButton1", 16, 88, 97, 17);
    RadioButton1->setChecked(true);
    RadioButton2 = named(new QRadioButton(QStringLiteral("Manual Size"), GroupBox1), "RadioButton2", 136, 88, 129, 17);
    connect(RadioButton1, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton1Click(); });
    connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton2Click(); });

    Label3 = named(new QLabel(QStringLiteral("X : "), GroupBox1), "Label3", 152, 112, 16, 15);
    Edit2 = named(new QLineEdit(QStringLiteral("800"), GroupBox1), "Edit2", 168, 112, 89, 23);
    Edit2->setEnabled(false);
    Label4 = named(new QLabel(QStringLiteral("Y :"), GroupBox1), "Label4", 152, 136, 13, 15);
    Edit3 = named(new QLineEdit(QStringLiteral("600"), GroupBox1), "Edit3", 168, 136, 89, 23);
    Edit3->setEnabled(false);

    Panel4 = named(new QLabel(QStringLiteral("Waiting for Load&Saving ...."), Panel1), "Panel4", 8, 8, 289, 169);
    Panel4->setAlignment(Qt::AlignCenter);
    Panel4->setAutoFillBackground(true);
    QFont waitFont(QStringLiteral("Arial"));
    waitFont.setPixelSize(13);
    waitFont.setBold(true);
    Panel4->setFont(waitFont);
    Panel4->setStyleSheet(QStringLiteral("#Panel4 { color: #ff0000; }"));
    Panel4->hide();

    Label1 = named(new QLabel(kHomePage, Panel1), "Label1", 192, 184, 0, 15);
    Label1->adjustSize();
    Label1->setFixedHeight(15);
    Label1->setCursor(Qt::PointingHandCursor);
    Label1->setToolTip(QStringLiteral("Tarvelo's home page"));
    Label1->installEventFilter(this);
}

void TForm1::FormCreate() {
    QCoreApplication::processEvents();
    if (ParamCount() > 0)
        Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    if (ParamCount() == 3) {
        Panel4->show();
        Panel4->raise();
        const int32_t delay = StrToInt(ParamStr(3));
        const std::string fileName = ParamStr(1);
        const QString url = QString::fromLocal8Bit(ParamStr(2).c_str());
        CapturePage(url, fileName, delay);
        QCoreApplication::exit(0);
        return;
    }
    CurrentDialogs().MessageBox(kUsage);
    QCoreApplication::exit(0);
}

void TForm1::CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds) {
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

void TForm1::Button1Click() {
    SetRunning(true);
    const std::optional<QString> path = CurrentDialogs().SaveFile(this, lastPath_);
    if (path) {
        lastPath_ = *path;
        try {
            CapturePage(Edit1->text(), path->toLocal8Bit().toStdString(), TrackBar1->value());
        } catch (const EAbort&) {
            throw;  // the run was interrupted: the application ends
        } catch (const std::exception& error) {
            // No completion for a picture that was not written: the error box, then
            // the window comes back for the next try.
            CurrentDialogs().ErrorBox(ErrorBoxText(QString::fromStdString(error.what())));
            try {
                renderer_->Navigate(QStringLiteral("about:blank"));
            } catch (const Exception&) {
            }
            SetRunning(false);
            return;
        }
        renderer_->Navigate(QStringLiteral("about:blank"));
        CurrentDialogs().MessageBox(QStringLiteral("WebSite Load and Saved in BMP = Completed"));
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
void TForm1::Label1Click() { QDesktopServices::openUrl(QUrl(kHomePage)); }
void TForm1::Label1MouseEnter() { Label1->setStyleSheet(QStringLiteral("color: #0000ff;")); }
void TForm1::Label1MouseLeave() { Label1->setStyleSheet(QStringLiteral("color: #000000;")); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::MouseButtonRelease) {
        Edit1Click();
    } else if (watched == Label1) {
        if (event->type() == QEvent::Enter)
            Label1MouseEnter();
        else if (event->type() == QEvent::Leave)
            Label1MouseLeave();
        else if (event->type() == QEvent::MouseButtonRelease)
            Label1Click();
    }
    return QWidget::eventFilter(watched, event);
}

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

void TForm1::Notice(const QString& text) {
    if (ParamCount() > 0) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

}  // namespace tarvelo::ui
