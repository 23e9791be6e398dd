#pragma once
// The page's rows as Chromium draws them: the bands of the plan, each asked for
// before the one before it is decoded, and the rows of frames of other sites that
// Chromium draws only near its viewport (FrameStrips) put into them.
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <memory>

namespace tarvelo::browser {

class PageSession;

// The page of width x height CSS pixels, in bands of the picture's device rows
// (DeviceScale() a CSS pixel). The first band is asked for before this returns. The
// sequence keeps the page's session; once the browser is gone its next band fails.
std::unique_ptr<capture::BandSequence> DrawBands(std::shared_ptr<PageSession> page, int width, int height,
                                                 Deadline deadline);

}  // namespace tarvelo::browser
