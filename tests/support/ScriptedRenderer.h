#pragma once
// A renderer without a browser, for the capture job's and the window's tests: each
// load completes (or fails) on the next turn of the event loop, the page has the
// extents it is given, and every step is written to the log.
#include "capture/Renderer.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    int bandRows = 0;          // the rows of a band; 0: the whole page in one
    int surfaceRows = 0;       // the most rows of a surface the bands were drawn into
    // "navigate <url>", "stop", "measure", "viewport <w>x<h>", "prepare", "hold",
    // "release", "draw <w>x<h>", "band <top>+<rows>"
    std::vector<std::string> log;
    QString failure;      // the browser failed: an ERendererError
    QString loadFailure;  // the load failed: an ELoadError
    size_t measured = 0;

    // The addresses asked for, in order.
    std::vector<QString> Navigated() const {
        std::vector<QString> urls;
        for (const std::string& entry : log)
            if (entry.rfind("navigate ", 0) == 0) urls.push_back(QString::fromStdString(entry.substr(9)));
        return urls;
    }
    // Band k (from 0) is painted in this colour, so a test sees where each one went.
    static uint8_t BandGrey(size_t k) { return uint8_t(40 * (k % 6)); }

    void Navigate(const QString& url, Deadline) override {
        log.push_back("navigate " + url.toStdString());
        failure.clear();
        loadFailure.clear();
        const bool fails = !loadError.isEmpty() && url != QLatin1String("about:blank");
        QTimer::singleShot(0, this, [this, fails] {
            if (fails) {
                loadFailure = loadError;
            } else if (completes) {
                emit DocumentComplete();
            }
        });
    }
    void StopLoading() override {
        log.push_back("stop");
        QTimer::singleShot(0, this, [this] { emit DocumentComplete(); });
    }
    QString RootMarkup(Deadline) override { return QStringLiteral("<html></html>"); }
    QSize PageExtent(Deadline) override {
        log.push_back("measure");
        return extents[std::min(measured++, extents.size() - 1)];
    }
    void SetViewport(int width, int height, Deadline) override {
        log.push_back("viewport " + std::to_string(width) + "x" + std::to_string(height));
    }
    void Prepare(Deadline) override { log.push_back("prepare"); }
    capture::HeldPage Hold(Deadline) override {
        log.push_back("hold");
        return capture::HeldPage([this] { log.push_back("release"); });
    }
    std::unique_ptr<capture::BandSequence> Draw(int width, int height, Deadline) override {
        log.push_back("draw " + std::to_string(width) + "x" + std::to_string(height));
        return std::make_unique<Bands>(*this, width, height);
    }
    void CatchUp() override {
        if (!unheard_.isEmpty())
            loadFailure = std::exchange(unheard_, {});
    }
    bool Failed() const override { return !failure.isEmpty() || !loadFailure.isEmpty(); }
    void ThrowIfFailed() const override {
        if (!loadFailure.isEmpty())
            throw ELoadError(loadFailure.toStdString());
        if (!failure.isEmpty())
            throw ERendererError(failure.toStdString());
    }

private:
    QString unheard_;

    // Bands of bandRows, each a plain grey.
    class Bands : public capture::BandSequence {
    public:
        // The page's width x height CSS pixels, drawn at the device scale.
        Bands(ScriptedRenderer& renderer, int width, int height)
            : renderer_(renderer), width_(int(DevicePixels(width))), height_(int(DevicePixels(height))),
              rows_(renderer.bandRows > 0 ? renderer.bandRows : std::max(height_, 1)) {}
        int Count() const override { return (height_ + rows_ - 1) / rows_; }
        int BandRows() const override { return std::min(rows_, height_); }
        std::optional<capture::Band> Next(image::PixelSurface& surface) override {
            if (top_ >= height_) {
                // Told by the browser, not yet taken in: CatchUp hears it.
                renderer_.unheard_ = renderer_.failWhileDrawing;
                return std::nullopt;
            }
            const capture::Band band{top_, std::min(rows_, height_ - top_)};
            EXPECT_EQ(surface.Width(), width_);
            EXPECT_LE(surface.FirstRow(), band.top);
            EXPECT_GE(surface.FirstRow() + surface.Height(), band.top + band.rows);
            renderer_.surfaceRows = std::max(renderer_.surfaceRows, surface.Height());
            const uint8_t grey = BandGrey(size_t(top_ / rows_));
            const std::vector<uint8_t> row(size_t(width_) * 4, grey);
            for (int y = band.top; y < band.top + band.rows; ++y)
                surface.SetRowBGRA(y, row.data(), width_);
            renderer_.log.push_back("band " + std::to_string(band.top) + "+" + std::to_string(band.rows));
            top_ += band.rows;
            return band;
        }

    private:
        ScriptedRenderer& renderer_;
        const int width_, height_, rows_;
        int top_ = 0;
    };
};

}  // namespace tarvelo::test
