#pragma once
// Every time limit of a capture, in one place. They nest: the job gives the renderer
// a deadline for each of its steps, and no question to the browser waits past it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>

namespace tarvelo::capture {

using std::chrono::milliseconds;

// The longest address a browser loads (Chromium's own limit), in bytes.
constexpr size_t kMaxAddress = size_t(2) << 20;
// Why a longer one is no page, as the single run and the batch's list say it.
inline std::string AddressTooLong() {
    return "the address is longer than the " + std::to_string(kMaxAddress >> 20) + " MiB a browser loads";
}

// The limits of the job's own steps. The program uses these; a test may shorten
// them (a stop after 1.5 s, not a minute).
struct JobLimits {
    // A page that has not finished loading by then is stopped, as the Stop button
    // does, and captured as far as it came.
    milliseconds load{60000};
    // After a stop the top document's stop event normally follows at once.
    milliseconds stopGrace{5000};
    // Measuring, holding and drawing the whole page once the delay is over: the
    // largest picture a BMP file holds takes a few minutes.
    milliseconds picture{600000};
};

// The renderer's own limits. The program uses these; a test may shorten them.
struct RendererLimits {
    // Drawing and encoding one band of rows, from when it is asked for: a band of
    // 16,384 rows takes about a second.
    milliseconds band{30000};
    // While the job waits in its event loop (the load, the delay) it asks the browser
    // nothing; the browser and the page's renderer are then asked something cheap
    // this often, which a live one answers at once even while a server is slow...
    milliseconds probe{1000};
    // ...and one that has answered nothing for this long has stopped: no step waits
    // longer for any answer.
    milliseconds silence{30000};
};

namespace limits {

// The browser's first answer after it was started.
constexpr milliseconds kStart{30000};
// Any one question to the browser.
constexpr milliseconds kCall{30000};
// Readying the page's documents for their picture (revealing sections, finding
// images and media); the renderer ends a script that runs past it, and its answer
// then comes within a call's limit.
constexpr milliseconds kPrepare{25000};
// Then the wait for images to be decoded and animations to start, which never
// holds up a picture: after it the page is drawn as it stands.
constexpr milliseconds kSettle{3000};
// A call that fails because the browser died waits this long for the browser's
// own report, which says more than a broken pipe does.
constexpr milliseconds kCrashGrace{500};

}  // namespace limits

// A time as messages give it: whole seconds, at least 1.
inline long WholeSeconds(std::chrono::duration<double> time) {
    return std::max<long>(1, std::lround(time.count()));
}

}  // namespace tarvelo::capture
