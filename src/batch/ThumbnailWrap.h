#pragma once
// The worker's side of the gallery: the capture's writer wrapped to make the page's
// thumbnail from the picture's rows as they are written.
#include "batch/Protocol.h"
#include "capture/CaptureJob.h"
#include "image/Thumbnail.h"

#include <QStringList>
#include <string>

namespace tarvelo::batch {

// A capture's writer wrapped to make the page's thumbnail into fileName,
// saying in result whether it did.
capture::CaptureJob::WriterWrap ThumbnailWrap(std::string fileName, image::ThumbnailResult& result);
// The outcome of a page written: its thumbnail's file, or a notice of why it has none.
void TellThumbnail(const image::ThumbnailResult& result, const std::string& fileName, Outcome& outcome,
                   QStringList& notices);

}  // namespace tarvelo::batch
