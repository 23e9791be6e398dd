#pragma once
// The main window: the URL box, the delay slider, the size choice, Run, the waiting
// panel and the link label; it owns the renderer and the timers for the whole run.
#include "capture/CaptureJob.h"
#include "capture/Renderer.h"
#include "common/CommandLine.h"
#include "console/ProgressLine.h"

#include <QWidget>
#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class QFrame;


namespace tarvelo::ui {

class TForm1 : public QWidget, public capture::CaptureHost {
    Q_OBJECT
public:
    // renderer: the web renderer the window's captures drive (WB1). commandLine: the
    // process's parameters; with any, the window runs them instead of waiting for a user.
    explicit TForm1(std::unique_ptr<capture::Renderer> renderer, CommandLine commandLine = {},
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // Asks the running job to finish and the application to quit.
    void Terminate();
    // The browser that loads and draws the page; it has no place in the window.
    capture::Renderer& WB1() { return *renderer_; }

    QFrame* Panel1 = nullptr;           // the lower part: the group box, the cover and the link
    QFrame* Panel2 = nullptr;           // the white banner strip at the top
    QLabel* Image2 = nullptr;           // the banner picture
    QFrame* Panel3 = nullptr;           // the bevel line under the banner
    QGroupBox* GroupBox1 = nullptr;     // " Control ": everything Run reads
    QLineEdit* Edit1 = nullptr;         // the URL, sent to the browser as typed
    QPushButton* Button1 = nullptr;     // Run: the save dialog, then the capture
    QLabel* Label2 = nullptr;           // "Delay(sec)"
    QSlider* TrackBar1 = nullptr;       // the delay after the load, 0 to 10 s
    QRadioButton* RadioButton1 = nullptr;  // Auto Size: the whole page
    QRadioButton* RadioButton2 = nullptr;  // Manual Size: Edit2 x Edit3
    QLabel* Label3 = nullptr;           // "X : "
    QLineEdit* Edit2 = nullptr;         // the manual width
    QLabel* Label4 = nullptr;           // "Y :"
    QLineEdit* Edit3 = nullptr;         // the manual height
    QLabel* Panel4 = nullptr;           // the waiting cover over the group box while a run goes on
    QLabel* Label1 = nullptr;           // the home page link
    QTimer* Timer1 = nullptr;           // the start-up timer: with parameters, the run or the usage
    QTimer* Timer2 = nullptr;           // the delay: fires once, the slider's seconds after the load
    // The save dialog (SaveDialog1) is made anew for each run: Dialogs::SaveFile.

    static const QString kHomePage;
    static const QString kDefaultUrl;
    static const QString kUsage;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The handlers of the window's own controls and timers: nothing outside calls them.
    void FormCreate();
    void Timer1Timer();
    void Button1Click();
    void Edit1Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void Label1Click();
    void Label1MouseEnter();
    void Label1MouseLeave();
    // One capture, for Run and for the command line alike.
    void CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds);

    capture::SizeChoice ReadSizeChoice() const override;
    bool Terminating() const override;
    void Notice(const QString& text) override;
    void Progress(const QString& text) override;
    void BuildControls();
    void SetRunning(bool running);
    // Sends the browser to the empty page; the run is over, so a failure is ignored.
    void ShowBlankPage();

    const CommandLine commandLine_;
    std::unique_ptr<capture::Renderer> renderer_;
    std::unique_ptr<capture::CaptureJob> job_;
    QString lastPath_;
    bool terminating_ = false;
    console::ProgressLine progress_;  // a command-line capture's line on a terminal
};

// The bits per pixel of a picture for a display of that depth: 1, 4, 8 or 16 for
// the smallest that holds it, 32 above 16 bits (24 included) and for an unknown depth.
int BitsPerPixelForDepth(int depth);
// The pixel depth of the picture: the display's, 32 bits without one.
int DisplayBitsPerPixel();

}  // namespace tarvelo::ui
