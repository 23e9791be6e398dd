#pragma once
// The words of a failed load: what the browser said, and what it means for someone
// who meets it. Shared by the renderer and its navigation tracker.
#include "common/Deadline.h"

#include <QString>
#include <optional>

namespace tarvelo::browser {

// An address as a message quotes it.
QString Short(const QString& url);

// The browser's word for a failed load of url, with what it means where it says little.
QString Explained(const QString& reason, const QString& url);

// Why the address is no page the browser could load, told before it is asked to;
// empty when it may be one.
QString NoPageReason(const QString& url);

// What the browser's bare net::ERR_ABORTED means for url, where that can be told;
// else the browser's word. stoppedAfter: how long after the navigation was asked for
// our own stop came, if it came; status: the HTTP status of its document, 0 if none.
QString AbortReason(const QString& url, std::optional<Deadline::Clock::duration> stoppedAfter, int status);

// The usual reason phrase of an HTTP status a page shows; empty for others.
QString ReasonOf(int status);

}  // namespace tarvelo::browser
