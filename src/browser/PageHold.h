#pragma once
// The page held at one moment, readied for its picture, and let go, in each of
// its frames at once: a frame of another site, in a renderer of its own that may
// be stuck or gone, never holds up the picture.
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <QSize>
#include <functional>

namespace tarvelo::browser {

class PageSession;

// The page's clock stands still in every frame, animations that have just been
// made having started first; release runs when the value is gone, also when a
// frame's reply fails here.
capture::HeldPage HoldPage(PageSession& page, Deadline deadline, std::function<void()> release);

// What the readying found.
struct ReadiedPage {
    QSize imageSize;            // the image's, where the page is an image
    bool fontsMissing = false;  // the page's text cannot be drawn
    bool scriptsWanted = false;  // it shows its <noscript> content, or an empty body beside scripts
};
ReadiedPage ReadyPage(PageSession& page, Deadline deadline);

// Lets the clock go on in every frame; never throws: the picture is done.
void ReleasePage(PageSession& page);

}  // namespace tarvelo::browser
