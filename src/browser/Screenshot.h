#pragma once
// A screenshot reply turned into pixels: the base64 PNG is decoded in the reply's
// own buffer, and the PNG into a scratch image reused from band to band, so a band
// costs one decode and one copy into the surface rows.
#include <QByteArray>
#include <QImage>

namespace tarvelo::image {
class PixelSurface;
}

namespace tarvelo::browser {

// Decodes base64 in place; returns the decoded length, or -1 when the text is no base64.
qsizetype DecodeBase64InPlace(char* text, qsizetype length);

// Puts the picture of a Page.captureScreenshot reply (the message as the browser
// sent it) into the page rows top .. top + rows - 1 of the surface. Throws
// ERendererError for an error reply, an empty or unreadable picture, or one of
// another size than surface width x rows.
void DecodeScreenshotBand(QByteArray& reply, int top, int rows, image::PixelSurface& surface,
                          QImage& scratch);

}  // namespace tarvelo::browser
