#pragma once
// What the window's tests share: a window on the scripted renderer, dialogs that a
// test answers and that record what the window looked like whenever one of them was
// open, and lookup of the real widgets by their object names.
#include "support/ScriptedRenderer.h"
#include "ui/Dialogs.h"
#include "ui/Unit1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Failure messages show texts as texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tarvelo::uitest {

using test::ScriptedRenderer;

// The window as it stood while a dialog or a box was open.
struct Moment {
    std::string what;  // "save", "message: <text>" or "error: <text>"
    bool panel4Shown = false;
    bool panel4OnTop = false;  // the waiting text, not the group box, under the middle of the group
    bool button1Enabled = false;
    bool edit1Enabled = false;
    bool trackBar1Enabled = false;
    size_t navigations = 0;  // loads asked of the renderer so far
};

class RecordingDialogs : public ui::Dialogs {
public:
    explicit RecordingDialogs(ui::TForm1& form, const ScriptedRenderer* renderer = nullptr)
        : form_(form), renderer_(renderer) {
        ui::SetDialogs(this);
    }
    ~RecordingDialogs() override { ui::SetDialogs(nullptr); }

    // The answer of the save dialog, given the path it would start with.
    std::function<std::optional<QString>(const QString& lastPath)> answer = [](const QString&) {
        return std::nullopt;
    };
    std::vector<Moment> moments;
    std::vector<QString> offeredPaths;

    void MessageBox(const QString& text) override { Record("message: " + text.toStdString()); }
    void ErrorBox(const QString& text) override { Record("error: " + text.toStdString()); }
    std::optional<QString> SaveFile(QWidget*, const QString& lastPath) override {
        offeredPaths.push_back(lastPath);
        Record("save");
        return answer(lastPath);
    }

    std::vector<std::string> What() const {
        std::vector<std::string> all;
        for (const Moment& moment : moments)
            all.push_back(moment.what);
        return all;
    }

private:
    void Record(const std::string& what) {
        Moment moment;
        moment.what = what;
        moment.panel4Shown = form_.Panel4->isVisible();
        const QPoint middle = form_.GroupBox1->geometry().center();
        moment.panel4OnTop = form_.Panel1->childAt(middle) == form_.Panel4;
        moment.button1Enabled = form_.Button1->isEnabled();
        moment.edit1Enabled = form_.Edit1->isEnabled();
        moment.trackBar1Enabled = form_.TrackBar1->isEnabled();
        moment.navigations = renderer_ ? renderer_->Navigated().size() : 0;
        moments.push_back(moment);
    }

    ui::TForm1& form_;
    const ScriptedRenderer* renderer_;
};

// The widget of the window with that object name and type; a test failure if none.
template <typename T>
T* Find(QWidget& form, const char* name) {
    T* widget = form.findChild<T*>(QLatin1String(name));
    EXPECT_NE(widget, nullptr) << "no " << name;
    return widget;
}

// A window on a scripted renderer, shown and active, so that keys reach it.
struct ScriptedForm {
    ScriptedRenderer* renderer = nullptr;
    std::unique_ptr<ui::TForm1> form;

    ScriptedForm() {
        auto owned = std::make_unique<ScriptedRenderer>();
        renderer = owned.get();
        form = std::make_unique<ui::TForm1>(std::move(owned));
        form->show();
        form->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
};

}  // namespace tarvelo::uitest
