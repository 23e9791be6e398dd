#pragma once
// The application object: it catches what escapes an event handler and hands it to
// the general error handler, and it decides the mode before anything is built.
#include "common/CommandLine.h"

#include <QApplication>

namespace tarvelo::ui {
class TForm1;
}

namespace tarvelo::app {

class TApplication : public QApplication {
    Q_OBJECT
public:
    // commandLine: the process's own parameters; Qt's argc and argv hold none of them.
    TApplication(int& argc, char** argv, CommandLine commandLine);
    bool notify(QObject* receiver, QEvent* event) override;
    // Shows the error box; in command-line mode the run then ends with code 2, or 1
    // when the browser could not be started.
    void HandleException(const std::exception& error);
    void SetMainForm(ui::TForm1* form) { form_ = form; }

private:
    void OnInterrupt();
    const CommandLine commandLine_;
    ui::TForm1* form_ = nullptr;
};

// The whole process: returns its exit code.
int Run(int argc, char** argv);

}  // namespace tarvelo::app
