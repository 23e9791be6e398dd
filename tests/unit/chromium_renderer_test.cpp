// The renderer over Chromium, driven against a scripted browser: which events end
// or fail a load, what a dead browser leaves, how the page is drawn in bands and
// how its clock is held and let go.
#include "browser/ChromiumRenderer.h"
#include "browser/DevToolsConnection.h"
#include "browser/Str.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"
#include "support/ScriptedBrowser.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using tarvelo::Deadline;
using tarvelo::browser::ChromiumRenderer;
using tarvelo::browser::DevToolsConnection;
using tarvelo::browser::Str;
using tarvelo::capture::Band;
using tarvelo::capture::HeldPage;
using tarvelo::capture::RendererLimits;
using tarvelo::image::PixelSurface;
using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {


// For calls that should succeed: it only bounds a broken run.
Deadline Long() { return Deadline::In(20s); }

bool RunUntil(const std::function<bool()>& done) {
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(20s);
    while (!done() && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// What a call threw, as "<class>: <text>"; empty when it returned.
std::string ThrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const tarvelo::Exception& error) {
        return std::string(error.ClassName()) + ": " + error.what();
    }
    return {};
}

Event Stopped(const QString& frame = kMainFrame, const QString& session = kPageSession) {
    return {Str("Page.frameStoppedLoading"), {{Str("frameId"), frame}}, session};
}
Event LoadingFailed(const QString& request, const char* errorText) {
    return {Str("Network.loadingFailed"), {{Str("requestId"), request}, {Str("errorText"), Str(errorText)}}};
}
Event Crashed() { return {Str("Inspector.targetCrashed"), {}}; }

// One renderer on a scripted browser; each browser it starts later is a new
// scripted one, which `browser` then names.
struct Rig {
    explicit Rig(RendererLimits limits = {})
        : renderer(NewBrowser(),
                   [this] {
                       ++launches;
                       return NewBrowser();
                   },
                   limits) {
        QObject::connect(&renderer, &ChromiumRenderer::DocumentComplete, &renderer, [this] { ++completed; });
    }
    std::unique_ptr<ScriptedBrowser> NewBrowser() {
        auto made = std::make_unique<ScriptedBrowser>();
        browser = made.get();
        return made;
    }
    // Lets the renderer handle all the browser sent so far: a call's reply comes
    // after it, and the event loop hands on what the call read.
    void Sync() {
        renderer.PageExtent(Long());
        QCoreApplication::processEvents();
    }
    std::string Thrown() const {
        return ThrownBy([this] { renderer.ThrowIfFailed(); });
    }

    ScriptedBrowser* browser = nullptr;
    int launches = 0;   // browsers started after the first
    int completed = 0;  // DocumentComplete signals
    ChromiumRenderer renderer;
};

TEST(ChromiumRendererTest, ALateReplyToAnOlderNavigateChangesNothingForTheNewer) {
    const QString older = Str("http://127.0.0.1/older");
    const QString newer = Str("http://127.0.0.1/newer");
    const std::pair<const char*, Answer> lateReplies[] = {
        {"a new document", Answer::Usual()},
        {"a move within the document", Answer::With({{Str("frameId"), kMainFrame}})},
        {"an error text", Answer::With({{Str("frameId"), kMainFrame},
                                        {Str("loaderId"), ScriptedBrowser::LoaderId(1)},
                                        {Str("errorText"), Str("net::ERR_NAME_NOT_RESOLVED")}})},
        {"an error reply", Answer::Error(Str("Cannot navigate to invalid URL"))},
    };
    for (const auto& [what, late] : lateReplies) {
        for (const bool beforeNewer : {true, false}) {
            SCOPED_TRACE(std::string(what) + (beforeNewer ? ", before the newer's reply" : ", after it"));
            Rig rig;
            rig.browser->On(Str("Page.navigate"), Answer::Silence());
            rig.renderer.Navigate(older, Long());
            const auto first = rig.browser->WaitFor(Str("Page.navigate"));
            rig.renderer.Navigate(newer, Long());
            const auto second = rig.browser->WaitFor(Str("Page.navigate"), 2);
            ASSERT_TRUE(first && second);
            if (beforeNewer) {
                rig.browser->Reply(first->id, late);
                rig.browser->Push(Stopped());  // the older page's stop
            }
            rig.browser->Reply(second->id);
            if (!beforeNewer)
                rig.browser->Reply(first->id, late);
            rig.Sync();
            EXPECT_EQ(rig.completed, 0);
            EXPECT_EQ(rig.Thrown(), "");

            // The newer navigation completes and fails by its own document.
            rig.browser->Push(Stopped());
            rig.Sync();
            EXPECT_EQ(rig.completed, 1);
            rig.browser->Push(LoadingFailed(ScriptedBrowser::LoaderId(2), "net::ERR_CONNECTION_RESET"));
            rig.Sync();
            EXPECT_EQ(rig.Thrown(), "ELoadError: Cannot load http://127.0.0.1/newer: net::ERR_CONNECTION_RESET (the server broke the connection off)");
        }
    }
}

TEST(ChromiumRendererTest, OnlyTheNewDocumentsMainFrameStopCompletesIt) {
    struct Case {
        const char* what;
        Answer navigate;
        int completions;
    };
    const Case cases[] = {
        {"the old page's stop before the reply", Answer::Usual().Before(Stopped()), 0},
        {"the main frame's stop after the reply", Answer::Usual().After(Stopped()), 1},
        {"a subframe's stop", Answer::Usual().After(Stopped(Str("F2"))), 0},
        {"the main frame's stop in another session", Answer::Usual().After(Stopped(kMainFrame, Str("S2"))), 0},
        {"a move within the document, without a stop", Answer::With({{Str("frameId"), kMainFrame}}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.browser->On(Str("Page.navigate"), c.navigate);
        rig.renderer.Navigate(Str("http://127.0.0.1/page"), Long());
        rig.Sync();
        EXPECT_EQ(rig.completed, c.completions);
        EXPECT_FALSE(rig.renderer.Failed());
    }
}

// An address past what the browser loads is refused before it is asked: it would
// abort the load with no reason, after seconds and a GB.
TEST(ChromiumRendererTest, AddressLongerThanABrowserLoadsIsRefusedAtOnce) {
    Rig rig;
    const QString longest = Str("http://127.0.0.1/#") + QString(int(tarvelo::capture::kMaxAddress) - 18, QLatin1Char('x'));
    EXPECT_NO_THROW(rig.renderer.Navigate(longest, Long()));
    try {
        rig.renderer.Navigate(longest + QLatin1Char('x'), Long());
        ADD_FAILURE() << "no error";
    } catch (const tarvelo::ELoadError& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(": the address is longer than the 2 MiB a browser loads"))
            << error.what();
    }
}

TEST(ChromiumRendererTest, OnlyTheDocumentsOwnFailuresFailTheLoad) {
    const QString loader = ScriptedBrowser::LoaderId(1);
    struct Case {
        const char* what;
        Answer navigate;
        bool stop;                 // StopLoading once the document is in
        std::vector<Event> later;  // once it is in (and stopped)
        std::string thrown;
    };
    const Case cases[] = {
        {"an error reply", Answer::Error(Str("Cannot navigate to invalid URL")), false, {},
         "ELoadError: Cannot load http://127.0.0.1/page: Cannot navigate to invalid URL"},
        {"an error text in the reply",
         Answer::With({{Str("frameId"), kMainFrame}, {Str("loaderId"), loader},
                       {Str("errorText"), Str("net::ERR_CONNECTION_REFUSED")}}),
         false, {}, "ELoadError: Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_REFUSED (nothing answers at that address and port)"},
        {"a download", Answer::With({{Str("frameId"), kMainFrame}, {Str("loaderId"), loader}, {Str("isDownload"), true}}),
         false, {}, "ELoadError: Cannot load http://127.0.0.1/page: the address is a download, not a page"},
        {"the document's request failed", Answer::Usual(), false, {LoadingFailed(loader, "net::ERR_CONNECTION_RESET")},
         "ELoadError: Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET (the server broke the connection off)"},
        {"another request failed", Answer::Usual(), false, {LoadingFailed(Str("R7"), "net::ERR_CONNECTION_RESET")}, ""},
        {"the document's request ended by a stop", Answer::Usual(), true, {LoadingFailed(loader, "net::ERR_ABORTED")},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.browser->On(Str("Page.navigate"), c.navigate);
        rig.renderer.Navigate(Str("http://127.0.0.1/page"), Long());
        rig.Sync();
        if (c.stop)
            rig.renderer.StopLoading();
        for (const Event& event : c.later)
            rig.browser->Push(event);
        // A call's reply comes after the events; the events are then taken in
        // without the event loop, as the job does before it writes the file.
        rig.renderer.PageExtent(Long());
        rig.renderer.CatchUp();
        EXPECT_EQ(rig.renderer.Failed(), !c.thrown.empty());
        EXPECT_EQ(rig.Thrown(), c.thrown);
    }
}

TEST(ChromiumRendererTest, ADeadBrowserFailsAsARendererAndTheNextCaptureStartsANewOne) {
    struct Case {
        const char* what;
        // Ends the browser; the navigation has no reply unless this gives it one.
        std::function<void(Rig&, const Command& navigate)> kill;
        std::string thrown;
    };
    const Case cases[] = {
        {"the page's renderer crashed", [](Rig& rig, const Command&) { rig.browser->Push(Crashed()); },
         "ERendererError: The web page's renderer crashed"},
        {"the pipe closed", [](Rig& rig, const Command&) { rig.browser->Die(); },
         "ERendererError: The web renderer stopped unexpectedly"},
        {"the browser detached the page",
         [](Rig& rig, const Command&) {
             // On the browser's own session, naming the page's.
             rig.browser->Push({Str("Target.detachedFromTarget"),
                                {{Str("sessionId"), kPageSession}, {Str("targetId"), kTargetId}}, QString()});
         },
         "ERendererError: The web renderer closed the page unexpectedly"},
        {"the page's inspector detached",
         [](Rig& rig, const Command&) {
             rig.browser->Push({Str("Inspector.detached"), {{Str("reason"), Str("Render process gone.")}}});
         },
         "ERendererError: The web renderer closed the page unexpectedly"},
        {"the load failed, then the page's renderer crashed",
         [](Rig& rig, const Command& navigate) {
             rig.browser->Reply(navigate.id);
             rig.browser->Push(LoadingFailed(ScriptedBrowser::LoaderId(1), "net::ERR_CONNECTION_RESET"));
             rig.browser->OnNext(Str("Page.getLayoutMetrics"), Answer::Silence().After(Crashed()));
             EXPECT_THROW(rig.renderer.PageExtent(Long()), tarvelo::ERendererError);
         },
         "ELoadError: Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET (the server broke the connection off)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.browser->On(Str("Page.navigate"), Answer::Silence());
        rig.renderer.Navigate(Str("http://127.0.0.1/page"), Long());
        const auto navigate = rig.browser->WaitFor(Str("Page.navigate"));
        ASSERT_TRUE(navigate);
        c.kill(rig, *navigate);
        ASSERT_TRUE(RunUntil([&] { return rig.renderer.Failed(); }));
        QCoreApplication::processEvents();  // the navigation's own failure, handed on
        EXPECT_EQ(rig.Thrown(), c.thrown);

        // The capture's later steps fail as it did: none goes on with a new, blank page.
        EXPECT_EQ(ThrownBy([&] { rig.renderer.RootMarkup(Long()); }).substr(0, 15), "ERendererError:");
        EXPECT_EQ(rig.launches, 0);
        // The next capture starts a browser that works.
        rig.renderer.NewCapture();
        ASSERT_EQ(ThrownBy([&] { rig.renderer.SetViewport(800, 600, Long()); }), "");
        EXPECT_EQ(rig.launches, 1);
        const auto viewport = rig.browser->WaitFor(Str("Emulation.setDeviceMetricsOverride"));
        ASSERT_TRUE(viewport);
        EXPECT_EQ(viewport->params.value(Str("width")).toInt(), 800);
        rig.browser->On(Str("Page.navigate"), Answer::Usual().After(Stopped()));
        rig.renderer.Navigate(Str("http://127.0.0.1/next"), Long());
        EXPECT_TRUE(RunUntil([&] { return rig.completed == 1; }));
        EXPECT_EQ(rig.Thrown(), "");
    }
}

// "y+rows" of a screenshot's clip, which must span the page's width from its left.
std::string ClipOf(const Command& shot, int width) {
    const QJsonObject clip = shot.params.value(Str("clip")).toObject();
    if (clip.value(Str("x")).toInt(-1) != 0 || clip.value(Str("width")).toInt() != width ||
        clip.value(Str("scale")).toDouble() != 1)
        return "a clip across another width: " + QJsonDocument(clip).toJson(QJsonDocument::Compact).toStdString();
    return std::to_string(clip.value(Str("y")).toInt()) + "+" + std::to_string(clip.value(Str("height")).toInt());
}
std::vector<std::string> ClipsOf(const std::vector<Command>& shots, int width) {
    std::vector<std::string> clips;
    for (const Command& shot : shots)
        clips.push_back(ClipOf(shot, width));
    return clips;
}
std::vector<std::string> Texts(const std::vector<Band>& bands) {
    std::vector<std::string> texts;
    for (const Band& band : bands)
        texts.push_back(std::to_string(band.top) + "+" + std::to_string(band.rows));
    return texts;
}

QRgb PixelAt(const PixelSurface& surface, int x, int y) {
    const uint8_t* bgra = surface.Row(y) + 4 * x;
    return qRgb(bgra[2], bgra[1], bgra[0]);
}

TEST(ChromiumRendererTest, DrawAsksForEachBandBeforeTheOneBeforeIsDecoded) {
    struct Case {
        const char* what;
        int width, height;
        std::vector<Band> plan;
    };
    const Case cases[] = {
        {"one band", 64, 100, {{0, 100}}},
        {"bands of 16,384 rows", 64, 40000, {{0, 16384}, {16384, 16384}, {32768, 7232}}},
        // A band's pixels stay within 2^26.
        {"a very wide page's shorter bands", 20000, 10000, {{0, 3355}, {3355, 3355}, {6710, 3290}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.renderer.SetViewport(c.width, 600, Long());
        // Every picture is refused: what is asked for shows without one decoded.
        rig.browser->On(Str("Page.captureScreenshot"), Answer::Error(Str("Unable to capture screenshot")));
        const auto bands = rig.renderer.Draw(c.width, c.height, Long());
        EXPECT_EQ(bands->Count(), int(c.plan.size()));
        const auto shown = rig.browser->WaitFor(Str("Emulation.setVisibleSize"));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->params.value(Str("height")).toInt(), c.plan.front().rows);
        EXPECT_EQ(ClipsOf(rig.browser->Commands(Str("Page.captureScreenshot")), c.width),
                  Texts({c.plan.front()}));

        PixelSurface surface(1, 1, 32);  // never reached: the first band fails first
        EXPECT_THROW(bands->Next(surface), tarvelo::ERendererError);
        EXPECT_EQ(ClipsOf(rig.browser->Commands(Str("Page.captureScreenshot")), c.width),
                  Texts({c.plan.begin(), c.plan.begin() + std::min<size_t>(2, c.plan.size())}));
    }
}

TEST(ChromiumRendererTest, EveryBandLandsInItsRowsWithOrWithoutATallView) {
    constexpr int kWidth = 64, kHeight = 40000;
    const std::vector<Band> plan = {{0, 16384}, {16384, 16384}, {32768, 7232}};
    struct Case {
        const char* what;
        Answer visibleSize;
        bool beyondViewport;  // each band captured beyond the viewport
    };
    const Case cases[] = {
        {"the view made a band's rows tall", Answer::Usual(), false},
        {"a browser without Emulation.setVisibleSize",
         Answer::Error(Str("'Emulation.setVisibleSize' wasn't found")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.renderer.SetViewport(kWidth, 600, Long());
        rig.browser->On(Str("Emulation.setVisibleSize"), c.visibleSize);
        const auto bands = rig.renderer.Draw(kWidth, kHeight, Long());
        PixelSurface surface(kWidth, kHeight, 32);
        std::vector<Band> drawn;
        while (const std::optional<Band> band = bands->Next(surface))
            drawn.push_back(*band);
        EXPECT_EQ(Texts(drawn), Texts(plan));
        for (const Band& band : plan) {
            EXPECT_EQ(PixelAt(surface, 0, band.top), ScriptedBrowser::BandColour(band.top)) << band.top;
            EXPECT_EQ(PixelAt(surface, kWidth - 1, band.top + band.rows - 1), ScriptedBrowser::BandColour(band.top))
                << band.top;
        }

        const std::vector<Command> sent = rig.browser->Commands();
        std::vector<Command> shots;
        for (const Command& command : sent)
            if (command.method == Str("Page.captureScreenshot"))
                shots.push_back(command);
        EXPECT_EQ(ClipsOf(shots, kWidth), Texts(plan));
        for (const Command& shot : shots)
            EXPECT_EQ(shot.params.value(Str("captureBeyondViewport")).toBool(), c.beyondViewport);
        // Afterwards the browser draws the layout viewport again, as SetViewport left it.
        const auto metrics = std::find_if(sent.rbegin(), sent.rend(), [](const Command& command) {
            return command.method == Str("Emulation.setDeviceMetricsOverride");
        });
        ASSERT_NE(metrics, sent.rend());
        EXPECT_EQ(metrics->params.value(Str("height")).toInt(), 600);
        EXPECT_FALSE(metrics->params.contains(Str("dontSetVisibleSize")));
    }
}

TEST(ChromiumRendererTest, OnlyARefusalOfSetVisibleSizeIsABrowserWithoutIt) {
    struct Case {
        const char* what;
        Answer visibleSize;
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {
        {"no answer by the deadline", Answer::Silence(), 300ms},
        {"the browser died", Answer::Silence().ThenDie(), 20s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.renderer.SetViewport(64, 600, Long());
        rig.browser->On(Str("Emulation.setVisibleSize"), c.visibleSize);
        const std::string thrown = ThrownBy([&] { rig.renderer.Draw(64, 1000, Deadline::In(c.deadline)); });
        EXPECT_EQ(thrown.rfind("ERendererError: ", 0), 0u) << thrown;
        EXPECT_EQ(rig.launches, 0);
        EXPECT_TRUE(rig.browser->Commands(Str("Page.captureScreenshot")).empty());
    }
}

// Each step takes messages as long as its answers can be: the start's are short, the
// page's markup is the page's length, a band's screenshot is the band's.
TEST(ChromiumRendererTest, EachStepTakesMessagesAsLongAsItsAnswersCanBe) {
    const QString markup(20 << 20, QLatin1Char('p'));  // a page of 20 MB
    const QString tooLong(17 << 20, QLatin1Char('A'));  // for the start and a small band
    const std::string refused =
        "ERendererError: The web renderer sent a message of more than 16 MB, longer than any answer to what it "
        "was asked";
    {
        SCOPED_TRACE("starting");
        Rig rig;
        rig.browser->On(Str("Target.getTargets"), Answer::With({{Str("targetInfos"), QJsonArray{tooLong}}}));
        EXPECT_EQ(ThrownBy([&] { rig.renderer.SetViewport(64, 600, Long()); }),
                  "EStartError: Cannot start the web renderer: " + refused.substr(16));
    }
    SCOPED_TRACE("a page");
    Rig rig;
    rig.renderer.SetViewport(64, 600, Long());
    rig.renderer.Navigate(Str("http://127.0.0.1/page"), Long());
    const auto readMarkup = [&] {
        rig.browser->OnNext(Str("Runtime.evaluate"), Answer::With({{Str("result"), DocumentValue(markup)}}));
        EXPECT_EQ(rig.renderer.RootMarkup(Long()).size(), markup.size());
    };
    readMarkup();
    PixelSurface surface(64, 100, 32);
    EXPECT_EQ(ThrownBy([&] { rig.renderer.Draw(64, 100, Long())->Next(surface); }), "");
    readMarkup();  // the page's limit again once the bands are done
    rig.browser->On(Str("Page.captureScreenshot"), Answer::With({{Str("data"), tooLong}}));
    EXPECT_EQ(ThrownBy([&] { rig.renderer.Draw(64, 100, Long())->Next(surface); }), refused);
}

// While the job waits for the page, a browser or page renderer that stops answering
// fails the renderer, named; one that answers holds up nothing, however long the load.
// Until the document begins (the navigation's reply) the page's renderer is not
// asked: what is sent to it then waits for the document, as for a slow server.
TEST(ChromiumRendererTest, WhileTheJobWaitsAProcessThatStopsAnsweringIsNamed) {
    struct Case {
        const char* what;
        const char* silent;  // the probe it leaves unanswered; nothing: both answer
        bool begun;          // the document has begun: the navigation is answered
        std::string thrown;
    };
    const Case cases[] = {
        {"a silent browser", "Browser.getVersion", false,
         "ERendererError: The web renderer's browser process did not answer for 1 s"},
        {"a silent page renderer", "Runtime.getIsolateId", true,
         "ERendererError: The web page's renderer did not answer for 1 s"},
        {"a server slow to begin the document", "Runtime.getIsolateId", false, ""},
        {"both answer", nullptr, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({.probe = 100ms, .silence = 1s});
        // Begun or not, the document never completes.
        rig.browser->On(Str("Page.navigate"), c.begun ? Answer::Usual() : Answer::Silence());
        if (c.silent)
            rig.browser->On(Str(c.silent), Answer::Silence());
        rig.renderer.Navigate(Str("http://127.0.0.1/slow"), Long());
        if (!c.thrown.empty()) {
            ASSERT_TRUE(RunUntil([&] { return rig.renderer.Failed(); }));
        } else {
            QTimer twice;  // twice the silence
            twice.setSingleShot(true);
            twice.start(2s);
            RunUntil([&] { return !twice.isActive() || rig.renderer.Failed(); });
            EXPECT_EQ(rig.browser->Commands(Str("Runtime.getIsolateId")).size() >= 10u, c.begun);
        }
        EXPECT_EQ(rig.Thrown(), c.thrown);
    }
}

// The fault this guards against: a band the browser never drew was waited for two
// minutes, its message saying "119.999 s".
TEST(ChromiumRendererTest, ABandNotDrawnFailsAtTheBandsLimitInWholeSeconds) {
    Rig rig({.band = 1s});
    rig.renderer.SetViewport(64, 600, Long());
    rig.browser->On(Str("Page.captureScreenshot"), Answer::Silence());
    const auto bands = rig.renderer.Draw(64, 100, Long());
    PixelSurface surface(64, 100, 32);
    EXPECT_EQ(ThrownBy([&] { bands->Next(surface); }),
              "ERendererError: The web renderer did not answer Page.captureScreenshot within 1 s");
}

// The playback rates the page's animations were given, in order.
std::vector<double> RatesOf(const ScriptedBrowser& browser) {
    std::vector<double> rates;
    for (const Command& command : browser.Commands(Str("Animation.setPlaybackRate")))
        rates.push_back(command.params.value(Str("playbackRate")).toDouble(-1));
    return rates;
}

TEST(ChromiumRendererTest, TheHeldClockGoesOnAgainOnEveryWayOutOfHold) {
    struct Case {
        const char* refused;            // nothing: Hold returns
        std::vector<double> atTheThrow;  // the rates sent by the time Hold has thrown
    };
    const Case cases[] = {
        {nullptr, {0}},
        // Before the clock is touched: nothing to let go.
        {"Page.getFrameTree", {}},
        {"Animation.setPlaybackRate", {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused ? std::string(c.refused) + " refused" : "Hold returned");
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        if (c.refused)
            rig.browser->OnNext(Str(c.refused), Answer::Error(Str("Not allowed")));
        {
            std::optional<HeldPage> held;
            const std::string thrown = ThrownBy([&] { held.emplace(rig.renderer.Hold(Long())); });
            EXPECT_EQ(thrown.empty(), c.refused == nullptr) << thrown;
            // Let go at once when Hold fails, else not before the value is gone.
            EXPECT_EQ(RatesOf(*rig.browser), c.atTheThrow);
        }
        EXPECT_EQ(RatesOf(*rig.browser), (c.atTheThrow.empty() ? std::vector<double>{} : std::vector<double>{0, 1}));
    }
}

TEST(ChromiumRendererTest, NothingIsSentToADeadBrowserToLetItsClockGo) {
    const std::pair<const char*, std::function<void(ScriptedBrowser&)>> deaths[] = {
        {"the pipe closed", [](ScriptedBrowser& browser) { browser.Die(); }},
        {"the page's renderer crashed", [](ScriptedBrowser& browser) { browser.Push(Crashed()); }},
    };
    for (const auto& [what, kill] : deaths) {
        SCOPED_TRACE(what);
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        std::optional<HeldPage> held(rig.renderer.Hold(Long()));
        kill(*rig.browser);
        ASSERT_TRUE(RunUntil([&] { return rig.renderer.Failed(); }));
        const size_t sent = rig.browser->Commands().size();
        held.reset();
        EXPECT_EQ(rig.browser->Commands().size(), sent);
    }
    // A held page that outlives its renderer lets nothing go.
    std::unique_ptr<HeldPage> held;
    {
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        held = std::make_unique<HeldPage>(rig.renderer.Hold(Long()));
    }
    held.reset();
}

// What a frame waits for (its images, its frames, the pointer's move) holds up no
// picture: a page that never answers for them is drawn as it stands, while a page
// that cannot be readied at all fails.
TEST(ChromiumRendererTest, OnlyTheReadyingItselfCanFailPrepare) {
    struct Case {
        const char* silent;
        bool fails;
    };
    const Case cases[] = {
        {"Input.dispatchMouseEvent", false},
        {"Runtime.awaitPromise", false},
        {"Runtime.evaluate", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silent);
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        // The readying hands back its promise, for the renderer to await.
        if (!c.fails)
            rig.browser->OnNext(Str("Runtime.evaluate"),
                                Answer::With({{Str("result"), QJsonObject{{Str("objectId"), Str("promise-1")}}}}));
        rig.browser->OnNext(Str(c.silent), Answer::Silence());
        const std::string thrown = ThrownBy([&] { rig.renderer.Prepare(Deadline::In(6s)); });
        if (!c.fails) {
            EXPECT_TRUE(rig.browser->WaitFor(Str("Runtime.awaitPromise")));
        }
        EXPECT_EQ(!thrown.empty(), c.fails) << thrown;
        EXPECT_FALSE(rig.renderer.Failed());
    }
}

// The renderer ends a readying that runs past its limit; that is said as such, while
// a document that merely cannot be readied (a plain XML tree) is drawn as it is.
TEST(ChromiumRendererTest, AReadyingThatRanOutOfTimeSaysSo) {
    struct Case {
        const char* what;
        Answer answer;
        const char* thrown;
    };
    const Case cases[] = {
        {"ended by the renderer", Answer::Error(Str("Execution was terminated")),
         "ERendererError: The page could not be readied for its picture within 25 s"},
        {"a script error",
         Answer::With({{Str("exceptionDetails"),
                        QJsonObject{{Str("exception"),
                                     QJsonObject{{Str("description"), Str("TypeError: not a function")}}}}}}),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        rig.browser->OnNext(Str("Runtime.evaluate"), c.answer);
        EXPECT_EQ(ThrownBy([&] { rig.renderer.Prepare(Long()); }), c.thrown);
        const auto readying = rig.browser->WaitFor(Str("Runtime.evaluate"));
        ASSERT_TRUE(readying);
        // The renderer is told the limit itself, so no call waits behind the script.
        EXPECT_EQ(readying->params.value(Str("timeout")).toDouble(), 25000.0);
    }
}

// A frame of another site has a renderer of its own; one that is stuck is drawn as
// it stands, and holds up neither the hold nor the readying for long.
TEST(ChromiumRendererTest, AStuckFrameOfAnotherSiteHoldsUpNoPicture) {
    struct Case {
        const char* step;
        const char* silent;  // the frame's, asked after the page's
        std::function<void(Rig&)> run;
    };
    const Case cases[] = {
        {"holding", "Page.getFrameTree", [](Rig& rig) { (void)rig.renderer.Hold(Long()); }},
        {"readying", "Runtime.evaluate", [](Rig& rig) { rig.renderer.Prepare(Long()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Rig rig;
        rig.renderer.SetViewport(800, 600, Long());
        rig.browser->Push({Str("Target.attachedToTarget"),
                           {{Str("sessionId"), Str("frame-1")},
                            {Str("targetInfo"), QJsonObject{{Str("type"), Str("iframe")}}}}});
        ASSERT_TRUE(RunUntil([&] { return rig.browser->WaitFor(Str("Target.setAutoAttach"), 2, 0ms).has_value(); }));
        rig.browser->OnNext(Str(c.silent), Answer::Usual());
        rig.browser->OnNext(Str(c.silent), Answer::Silence());
        EXPECT_EQ(ThrownBy([&] { c.run(rig); }), "");
        const std::vector<Command> asked = rig.browser->Commands(Str(c.silent));
        ASSERT_GE(asked.size(), 2u);
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                                [](const Command& command) { return command.sessionId == Str("frame-1"); }));
        EXPECT_FALSE(rig.renderer.Failed());
    }
}

// A frame of another site that attaches while the page is held holds its document
// from its start, though the step under way keeps the event loop from running.
TEST(ChromiumRendererTest, AFrameThatAttachesWhileThePageIsHeldIsHeldAtOnce) {
    const auto attached = [](const char* session) {
        return Event{Str("Target.attachedToTarget"),
                     {{Str("sessionId"), Str(session)}, {Str("targetInfo"), QJsonObject{{Str("type"), Str("iframe")}}}}};
    };
    const auto holdingScripts = [](ScriptedBrowser& browser, const char* session) {
        std::vector<Command> found;
        for (const Command& command : browser.Commands(Str("Page.addScriptToEvaluateOnNewDocument")))
            if (command.sessionId == Str(session))
                found.push_back(command);
        return found;
    };
    Rig rig;
    rig.renderer.SetViewport(800, 600, Long());
    rig.browser->Push(attached("before"));
    ASSERT_TRUE(RunUntil([&] { return rig.browser->WaitFor(Str("Target.setAutoAttach"), 2, 0ms).has_value(); }));
    std::optional<HeldPage> held(rig.renderer.Hold(Long()));
    // The frame there at the hold holds the documents it loads from now on.
    const auto before = rig.browser->WaitFor(Str("Page.addScriptToEvaluateOnNewDocument"));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sessionId, Str("before"));
    EXPECT_FALSE(before->params.value(Str("runImmediately")).toBool());
    // One that attaches in the middle of the readying holds the one it has at once.
    rig.browser->OnNext(Str("Runtime.evaluate"), Answer::Usual().Before(attached("late")));
    rig.renderer.Prepare(Long());
    ASSERT_TRUE(rig.browser->WaitFor(Str("Page.addScriptToEvaluateOnNewDocument"), 2));
    const std::vector<Command> late = holdingScripts(*rig.browser, "late");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].params.value(Str("runImmediately")).toBool());
    EXPECT_EQ(rig.browser->Commands(Str("Page.enable")).back().sessionId, Str("late"));
    // Released, the page's later frames run as they are.
    held.reset();
    rig.browser->Push(attached("after"));
    ASSERT_TRUE(RunUntil([&] { return rig.browser->WaitFor(Str("Target.setAutoAttach"), 4, 0ms).has_value(); }));
    EXPECT_TRUE(holdingScripts(*rig.browser, "after").empty());
}

// The renderer's connection, whose registry the renderer keeps to itself: found as
// the object that the pipe's news is delivered to.
QPointer<DevToolsConnection> ConnectionOf(Rig& rig) {
    struct Finder : QObject {
        QPointer<DevToolsConnection> found;
        bool eventFilter(QObject* watched, QEvent*) override {
            for (QObject* object = watched; object && !found; object = object->parent())
                found = qobject_cast<DevToolsConnection*>(object);
            return false;
        }
    } finder;
    QCoreApplication::instance()->installEventFilter(&finder);
    rig.browser->Push({Str("Test.ping"), {}});
    RunUntil([&] { return !finder.found.isNull(); });
    QCoreApplication::instance()->removeEventFilter(&finder);
    return finder.found;
}

TEST(ChromiumRendererTest, AThrowBetweenTwoAnswersKeepsNoReplyForNobody) {
    struct Case {
        const char* what;
        const char* refused;  // the first of the calls sent together
        std::function<void(Rig&)> step;
        bool attached;  // the page is attached before the step
    };
    const Case cases[] = {
        {"attaching", "Page.getFrameTree", [](Rig& rig) { rig.renderer.SetViewport(800, 600, Long()); }, false},
        {"preparing", "Runtime.evaluate", [](Rig& rig) { rig.renderer.Prepare(Long()); }, true},
        {"holding", "Animation.setPlaybackRate", [](Rig& rig) { (void)rig.renderer.Hold(Long()); }, true},
        {"drawing", "Page.captureScreenshot",
         [](Rig& rig) {
             const auto bands = rig.renderer.Draw(64, 40000, Long());
             PixelSurface surface(64, 40000, 32);
             bands->Next(surface);  // the next band is asked for by now
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const QPointer<DevToolsConnection> connection = ConnectionOf(rig);
        ASSERT_TRUE(connection);
        if (c.attached)
            rig.renderer.SetViewport(64, 600, Long());
        rig.browser->OnNext(Str(c.refused), Answer::Error(Str("Not now")));
        EXPECT_THROW(c.step(rig), tarvelo::ERendererError);
        rig.Sync();  // every reply to what was asked is in by now
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->PendingCount(), 0u);
    }
}

}  // namespace
