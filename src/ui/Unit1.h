#pragma once
// The main window: the URL box, the delay slider, the size choice, Run, the waiting
// panel and the link label; it owns the renderer and the timers for the whole run.
#include "capture/CaptureJob.h"
#include "capture/Renderer.h"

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
    // renderer: the renderer to drive; nullptr starts Chromium.
    explicit TForm1(std::unique_ptr<capture::Renderer> renderer = nullptr, QWidget* parent = nullptr);
    ~TForm1() override;

    void FormCreate();
    void Timer1Timer();
    void Button1Click();
    void Edit1Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void Label1Click();
    void Label1MouseEnter();
    void Label1MouseLeave();
    void CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds);

    // Asks the running job to finish and the application to quit.
    void Terminate();
    capture::Renderer& WB1() { return *renderer_; }

    QFrame* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    QLabel* Image2 = nullptr;
    QFrame* Panel3 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* Label2 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLabel* Panel4 = nullptr;
    QLabel* Label1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;

    static const QString kHomePage;
    static const QString kDefaultUrl;
    static const QString kUsage;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    capture::SizeChoice ReadSizeChoice() const override;
    bool Terminating() const override;
    void Notice(const QString& text) override;
    void BuildControls();
    void SetRunning(bool running);
    // Sends the browser to the empty page; the run is over, so a failure is ignored.
    void ShowBlankPage();

    std::unique_ptr<capture::Renderer> renderer_;
    std::unique_ptr<capture::CaptureJob> job_;
    QString lastPath_;
    bool terminating_ = false;
};

// The bits per pixel of a picture for a display of that depth: 1, 4, 8 or 16 for
// the smallest that holds it, 32 above 16 bits (24 included) and for an unknown depth.
int BitsPerPixelForDepth(int depth);
// The pixel depth of the picture: the display's, 32 bits without one.
int DisplayBitsPerPixel();

}  // namespace tarvelo::ui
