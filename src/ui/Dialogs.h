#pragma once
// The message box, the error box and the save dialog, behind one small seam so that
// tests can answer them. Without a display, or on one that Qt cannot draw on, a box
// writes its text to the terminal and returns at once: nobody could click it.
#include <QString>
#include <optional>

class QWidget;

namespace tarvelo::ui {

extern const QString kTitle;  // "Tarvelo v 0.9e"

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void MessageBox(const QString& text);
    virtual void ErrorBox(const QString& text);
    // The confirmed file's full path, or nothing on cancel or failure.
    virtual std::optional<QString> SaveFile(QWidget* parent, const QString& lastPath);
};

// The dialogs in use; tests put their own in place.
Dialogs& CurrentDialogs();
void SetDialogs(Dialogs* dialogs);  // nullptr restores the real ones

// True when nobody can see a window (Qt's offscreen or minimal platform).
bool Headless();
// False where Qt cannot paint a window: its X11 platform has no pixel format for a
// display whose colours come from a palette (8 bits). Boxes then write to the terminal.
bool CanDrawWindows();
// While the application is terminating, boxes close by themselves at once.
void SetTerminating(bool terminating);

// Lines separated by carriage returns, turned into the line breaks a box and a terminal show.
QString DisplayText(const QString& text);

}  // namespace tarvelo::ui
