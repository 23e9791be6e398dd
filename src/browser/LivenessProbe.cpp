#include "browser/LivenessProbe.h"

#include "common/Errors.h"

#include <algorithm>
#include <cmath>

namespace tarvelo::browser {

LivenessProbe::LivenessProbe(DevToolsConnection& connection, const capture::RendererLimits& limits)
    : connection_(connection), limits_(limits) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
}

void LivenessProbe::Start(const QString& pageSession) {
    const Clock::time_point now = Clock::now();
    for (Asked* asked : {&browser_, &page_}) {
        asked->reply = PendingReply();
        asked->heard = now;
    }
    page_.sessionId = pageSession;
    timer_.setSingleShot(true);
    timer_.start(limits_.probe);
}

void LivenessProbe::Tick() {
    const Clock::time_point now = Clock::now();
    if (connection_.Failed() || !Check(browser_, now) || !Check(page_, now))
        return;
    // The next tick, or sooner the moment one of them has been silent too long.
    auto next = limits_.probe;
    for (const Asked* asked : {&browser_, &page_})
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(asked->heard + limits_.silence - now));
    timer_.start(std::max(next, std::chrono::milliseconds(1)));
}

bool LivenessProbe::Check(Asked& asked, Clock::time_point now) {
    if (!asked.reply.Empty() && asked.reply.Arrived())
        asked.reply = PendingReply();  // an error reply is an answer too
    if (asked.reply.Empty()) {
        // Answered, or not asked yet: silent since the last tick at most, also when
        // this one comes late, after a blocking call.
        asked.heard = std::max(asked.heard, now - limits_.probe);
        try {
            asked.reply = connection_.Request(asked.method, {}, asked.sessionId);
        } catch (const ERendererError&) {
            return false;
        }
        return true;
    }
    if (now - asked.heard < limits_.silence)
        return true;
    const std::chrono::duration<double> silence = limits_.silence;
    connection_.Fail(QStringLiteral("%1 did not answer for %2 s")
                         .arg(QString::fromLatin1(asked.who))
                         .arg(std::max<long>(1, std::lround(silence.count()))));
    return false;
}

}  // namespace tarvelo::browser
