#pragma once
// The page's rows as Chromium draws them: the bands of the plan, each asked for
// before the one before it is decoded, and the rows of frames of other sites that
// Chromium draws only near its viewport, captured with the page scrolled to them.
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <memory>

namespace tarvelo::browser {

class ChromiumRenderer;

// The first band is asked for before this returns.
std::unique_ptr<capture::BandSequence> DrawBands(ChromiumRenderer& renderer, int width, int height,
                                                 Deadline deadline);

}  // namespace tarvelo::browser
