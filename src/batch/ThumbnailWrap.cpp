/*
 * Ties a page's thumbnail to its capture: the function ThumbnailWrap returns is set on the job
 * beforehand, and TellThumbnail reads the shared result once the capture is over.
 */
#include "batch/ThumbnailWrap.h"

#include "batch/GalleryFiles.h"

#include <memory>

namespace tarvelo::batch {

capture::CaptureJob::WriterWrap ThumbnailWrap(std::string fileName, image::ThumbnailResult& result) {
    // The result is held by reference, so it must outlive the writers made here; the file name is
    // the function's own copy.
    return [fileName = std::move(fileName), &result](std::unique_ptr<image::PictureWriter> picture, int32_t width,
                                                     int32_t height) -> std::unique_ptr<image::PictureWriter> {
        return std::make_unique<image::ThumbnailWriter>(std::move(picture), width, height, FirstScreenRows(),
                                                        fileName, result);
    };
}

void TellThumbnail(const image::ThumbnailResult& result, const std::string& fileName, Outcome& outcome,
                   QStringList& notices) {
    // A failed page gets no notice about its thumbnail, only its own error.
    if (outcome.code != 0 || fileName.empty())
        return;
    if (result.written)
        outcome.thumbnail = fileName;
    else
        notices.push_back(QStringLiteral("The thumbnail could not be written: %1")
                              .arg(QString::fromLocal8Bit(result.error.empty() ? "no rows came" : result.error)));
}

}  // namespace tarvelo::batch
