#pragma once
// A renderer without a browser, for the capture job's and the window's tests: each
// load completes (or fails) on the next turn of the event loop, the page has the
// extents it is given, and every step is written to the log.
#include "capture/Renderer.h"
#include "image/PixelSurface.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarvelo::test {

class ScriptedRenderer : public capture::Renderer {
public:
    // Each measure takes the next extent; the last one repeats.
    std::vector<QSize> extents{{640, 480}};
    bool completes = true;     // the document completes after Navigate
    QString loadError;         // or every load but that of about:blank fails with this
    QString failWhileDrawing;  // or the document fails once the rows are drawn
    // "navigate <url>", "stop", "measure", "viewport <w>x<h>", "hold", "release", "draw <w>x<h>"
    std::vector<std::string> log;
    QString failure;
    size_t measured = 0;

    // The addresses asked for, in order.
    std::vector<QString> Navigated() const {
        std::vector<QString> urls;
        for (const std::string& entry : log)
            if (entry.rfind("navigate ", 0) == 0) urls.push_back(QString::fromStdString(entry.substr(9)));
        return urls;
    }

    void Navigate(const QString& url) override {
        log.push_back("navigate " + url.toStdString());
        failure.clear();
        const bool fails = !loadError.isEmpty() && url != QLatin1String("about:blank");
        QTimer::singleShot(0, this, [this, fails] {
            if (fails) {
                failure = loadError;
            } else if (completes) {
                emit DocumentComplete();
            }
        });
    }
    void StopLoading() override {
        log.push_back("stop");
        QTimer::singleShot(0, this, [this] { emit DocumentComplete(); });
    }
    QString RootMarkup() override { return QStringLiteral("<html></html>"); }
    QSize PageExtent() override {
        log.push_back("measure");
        return extents[std::min(measured++, extents.size() - 1)];
    }
    void SetViewport(int width, int height) override {
        log.push_back("viewport " + std::to_string(width) + "x" + std::to_string(height));
    }
    void Hold() override { log.push_back("hold"); }
    void Release() override { log.push_back("release"); }
    // A white page of the size asked for.
    void Draw(int width, int height, const std::function<image::PixelSurface&()>& canvas,
              const std::function<void(int, int)>& rowsDone) override {
        log.push_back("draw " + std::to_string(width) + "x" + std::to_string(height));
        image::PixelSurface& surface = canvas();
        EXPECT_EQ(surface.Width(), width);
        EXPECT_EQ(surface.Height(), height);
        rowsDone(0, height);
        if (!failWhileDrawing.isEmpty())
            QTimer::singleShot(0, this, [this] { failure = failWhileDrawing; });
    }
    QString Failure() const override { return failure; }
};

}  // namespace tarvelo::test
