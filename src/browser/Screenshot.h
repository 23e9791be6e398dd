#pragma once
// A screenshot reply turned into pixels: the base64 PNG is decoded in the reply's
// own buffer, and the PNG's rows inflated into scratch memory reused from band to
// band, so a band costs one inflate and one pass into the surface rows.
#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <memory>

struct libdeflate_decompressor;

namespace tarvelo::image {
class PixelSurface;
}

namespace tarvelo::browser {

// Decodes base64 in place; returns the decoded length, or -1 when the text is no base64.
qsizetype DecodeBase64InPlace(char* text, qsizetype length);

// What decoding keeps from one band to the next.
class BandScratch {
public:
    BandScratch();
    ~BandScratch();
    BandScratch(const BandScratch&) = delete;
    BandScratch& operator=(const BandScratch&) = delete;

    uint8_t* Rows(size_t bytes);  // at least `bytes`, contents undefined
    libdeflate_decompressor* Inflater() { return inflater_; }
    QImage& Image() { return image_; }  // for PNGs in forms other than the browser's

private:
    std::unique_ptr<uint8_t[]> rows_;
    size_t capacity_ = 0;
    libdeflate_decompressor* inflater_;
    QImage image_;
};

// Puts the picture of a Page.captureScreenshot reply (the message as the browser
// sent it) into the page rows top .. top + rows - 1 of the surface. Throws
// ERendererError for an error reply, an empty or unreadable picture, or one of
// another size than surface width x rows.
void DecodeScreenshotBand(QByteArray& reply, int top, int rows, image::PixelSurface& surface,
                          BandScratch& scratch);

}  // namespace tarvelo::browser
