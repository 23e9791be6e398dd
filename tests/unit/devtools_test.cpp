/*
 * Checks the pipe protocol to a browser in three layers: cutting a byte stream into NUL-ended
 * messages, sorting one message into reply, event or junk, and matching replies to the calls that
 * wait for them. For the last layer a fixture holds the far ends of two pipes, and a test plays
 * the browser by writing JSON into one of them. Replies are matched by id, and a new connection
 * numbers its calls from 1, so many tests write the answer before they make the call. Events and
 * Send callbacks arrive through the Qt event loop, which a test must run before it looks at them.
 */
#include "browser/DevToolsConnection.h"
#include "browser/MessageFramer.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "support/ThrowsWithMessage.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

using tarvelo::browser::DevToolsConnection;
using tarvelo::browser::MessageFramer;
using tarvelo::Deadline;
using tarvelo::browser::ParseDevToolsMessage;
using tarvelo::browser::PendingReply;
using namespace std::chrono_literals;

namespace {

// Feeds all chunks to one framer, which carries an unfinished message over from one Feed to the
// next. A tail whose NUL has not come is missing from the result.
std::vector<std::string> FeedChunks(const std::vector<std::string>& chunks) {
    MessageFramer framer;
    std::vector<QByteArray> out;
    for (const std::string& chunk : chunks)
        framer.Feed(chunk.data(), qsizetype(chunk.size()), out);
    std::vector<std::string> messages;
    for (const QByteArray& m : out)
        messages.emplace_back(m.constData(), size_t(m.size()));
    return messages;
}

using namespace std::string_literals;

TEST(MessageFramer, SplitsOnNulAcrossAnyChunking) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    };
    // The s suffix keeps the NULs: a plain literal made into a std::string would end at the first
    // one, and "{1}\0{2}\0" would shrink to "{1}".
    const Case cases[] = {
        {"one message", {"{a}\0"s}, {"{a}"}},
        {"split across chunks", {"{a", "b", "c}\0"s}, {"{abc}"}},
        {"three in one chunk", {"{1}\0{2}\0{3}\0"s}, {"{1}", "{2}", "{3}"}},
        {"starts in an earlier chunk", {"{1}\0{2"s, "2}\0{3"s}, {"{1}", "{22}"}},
        {"unfinished tail held back", {"{1}\0{2"s}, {"{1}"}},
        {"empty message between NULs", {"\0\0"s}, {"", ""}},
        {"nul alone in a chunk", {"{x}", "\0"s}, {"{x}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FeedChunks(c.chunks), c.want);
    }
}

TEST(MessageFramer, LargeMessageInSmallChunksKeepsItsBytes) {
    std::string big(3'000'000, 'x');
    // One odd byte at a known place shows a lost or shifted piece before it, which a row of equal
    // bytes would hide.
    big[1234] = 'y';
    MessageFramer framer;
    std::vector<QByteArray> out;
    // 3,000,000 bytes make 733 feeds: 732 full ones of 4096 and a last one of 1,728, which is what
    // the std::min is for.
    for (size_t at = 0; at < big.size(); at += 4096)
        framer.Feed(big.data() + at, qsizetype(std::min<size_t>(4096, big.size() - at)), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(framer.Pending(), qsizetype(big.size()));
    // The length is given because the terminator is the whole chunk. It alone completes the
    // message and brings the pending count back to 0.
    framer.Feed("\0", 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), qsizetype(big.size()));
    EXPECT_EQ(out[0][1234], 'y');
    EXPECT_EQ(framer.Pending(), 0);
}

TEST(MessageFramer, AMessagePastTheLimitEndsTheFramingAndKeepsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;  // the messages before the one past the limit
        bool over;
    };
    // A limit of 4 bytes.
    const Case cases[] = {
        {"as long as the limit", {"abcd\0"s}, {"abcd"}, false},
        {"as long, across chunks", {"ab", "cd", "\0"s}, {"abcd"}, false},
        {"one byte more in one chunk", {"ab\0abcde\0cd\0"s}, {"ab"}, true},
        {"one byte more across chunks", {"abc", "de\0"s}, {}, true},
        {"unfinished, already too long", {"ab\0abc"s, "de"}, {"ab"}, true},
        {"nothing is taken after it", {"abcde", "\0ab\0"s}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFramer framer;
        // The limit counts the message without its NUL: "abcd" passes, while "abc" followed by
        // "de" is refused at 5 bytes even if no NUL has come yet.
        framer.SetLimit(4);
        std::vector<QByteArray> out;
        // Stays false once any chunk was refused. Feed stands on the left of the && below so that
        // it still runs for the later chunks, which must add no message: in the last row "ab"
        // comes complete after the refusal and is not taken.
        bool taken = true;
        for (const std::string& chunk : c.chunks)
            taken = framer.Feed(chunk.data(), qsizetype(chunk.size()), out) && taken;
        std::vector<std::string> messages;
        for (const QByteArray& m : out)
            messages.emplace_back(m.constData(), size_t(m.size()));
        EXPECT_EQ(messages, c.want);
        EXPECT_EQ(!taken, c.over);
        EXPECT_EQ(framer.Overflowed(), c.over);
        // The refused message's bytes are let go too, not held as an unfinished one.
        if (c.over) {
            EXPECT_EQ(framer.Pending(), 0);
        }
    }
}

TEST(ParseDevToolsMessage, TellsRepliesEventsAndJunkApart) {
    auto reply = ParseDevToolsMessage(R"({"id":7,"result":{"x":1},"sessionId":"S"})");
    EXPECT_TRUE(reply.valid);
    EXPECT_EQ(reply.id, 7);
    EXPECT_EQ(reply.sessionId, "S");
    EXPECT_EQ(reply.body.value("x").toInt(), 1);

    auto error = ParseDevToolsMessage(R"({"id":8,"error":{"code":-32000,"message":"No way"}})");
    EXPECT_TRUE(error.valid);
    EXPECT_EQ(error.error, "No way");

    auto event = ParseDevToolsMessage(R"({"method":"Page.loadEventFired","params":{"t":2}})");
    EXPECT_TRUE(event.valid);
    // An event has no id and gets -1 instead. A message that itself carries the id -1 is refused
    // below, so a reply cannot pass for an event.
    EXPECT_EQ(event.id, -1);
    EXPECT_EQ(event.method, "Page.loadEventFired");

    // Valid JSON is not enough: the message must be an object with a usable id or method. A
    // fraction, a number in quotes and a value beyond 64 bits, such as 1e300, are no ids.
    for (const char* junk : {"", "not json", "[1,2]", "{}", R"({"id":-1})", R"({"id":1.5})",
                             R"({"id":"7"})", R"({"method":5})", "{\"id\":1e300}"}) {
        SCOPED_TRACE(junk);
        EXPECT_FALSE(ParseDevToolsMessage(junk).valid);
    }
}

// A fake browser: the test writes the browser's messages into one pipe and reads
// what the connection sent from the other.
class FakeBrowser : public ::testing::Test {
protected:
    // The pipes are named from the connection's side: it reads from toUs and writes to toBrowser,
    // and the fixture keeps the opposite end of each.
    void SetUp() override {
        int toUs[2], toBrowser[2];
        ASSERT_EQ(pipe2(toUs, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(toBrowser, O_CLOEXEC), 0);
        browserWrite_ = toUs[1];
        browserRead_ = toBrowser[0];
        // The connection takes over these two ends; TearDown closes only the fixture's own.
        connection_ = std::make_unique<DevToolsConnection>(toUs[0], toBrowser[1]);
        QObject::connect(connection_.get(), &DevToolsConnection::Event,
                         [this](const QString& method, const QJsonObject&, const QString&) {
                             events_.push_back(method.toStdString());
                         });
        // Lets Sent() come back empty when the connection wrote nothing, where a blocking read
        // would hang the test.
        fcntl(browserRead_, F_SETFL, O_NONBLOCK);
    }
    // Tests with a table also call this between rows, to get a connection whose ids start at 1
    // again. SetUp must follow each such call: the fields keep the closed descriptors' numbers,
    // and gtest runs TearDown once more at the end. Neither of the two empties events_.
    void TearDown() override {
        connection_.reset();
        if (browserWrite_ >= 0)
            close(browserWrite_);
        close(browserRead_);
    }
    // Writes the message and its NUL in one go from the test's own thread. The text has to fit
    // into the pipe, since nobody reads meanwhile; longer text goes through SayFromThread.
    void Say(const std::string& json) {
        const std::string framed = json + '\0';
        ASSERT_EQ(write(browserWrite_, framed.data(), framed.size()), ssize_t(framed.size()));
    }
    // Makes a single read of up to 4096 bytes, so the text may hold several commands, each with
    // its NUL. Nothing to read gives an empty string.
    std::string Sent() {
        char buffer[4096];
        const ssize_t n = read(browserRead_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    // The connection then reads the end of the stream, as when a browser dies. The -1 keeps
    // TearDown from closing the descriptor a second time.
    void CloseBrowser() {
        close(browserWrite_);
        browserWrite_ = -1;
    }
    void Drain() { QCoreApplication::processEvents(); }

    // Runs the event loop, where the connection reads on its own, until done() holds.
    void RunUntil(const std::function<bool()>& done) {
        // The count of passes is bounded, so a condition that never holds cannot hang the test.
        // Giving up is silent: the caller has to assert its condition afterwards.
        for (int i = 0; i < 50 && !done(); ++i)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    // Text longer than the pipe holds, so the browser's side writes from a thread.
    std::thread SayFromThread(std::string text) {
        // The descriptor is copied and the text moved into the thread, which therefore touches no
        // member of the fixture. The caller must join it before TearDown closes the descriptor.
        return std::thread([fd = browserWrite_, text = std::move(text)] {
            for (size_t at = 0; at < text.size();) {
                // A write may take only part of the text, so the next one goes on from where this
                // one stopped.
                const ssize_t n = write(fd, text.data() + at, text.size() - at);
                if (n <= 0)
                    return;
                at += size_t(n);
            }
        });
    }

    int browserWrite_ = -1;
    int browserRead_ = -1;
    std::unique_ptr<DevToolsConnection> connection_;
    // Methods of the events handed out by the connection; one that was read but still waits for
    // the event loop is not here yet.
    std::vector<std::string> events_;
};

TEST_F(FakeBrowser, CallSendsFramedCommandAndReturnsItsResult) {
    // The answer is put into the pipe first because Call blocks this thread until it has its
    // reply. That works because the first call on a new connection has the id 1.
    Say(R"({"id":1,"result":{"answer":42}})");
    const QJsonObject result = connection_->Call("Page.enable", {{"a", 1}}, "S1");
    EXPECT_EQ(result.value("answer").toInt(), 42);
    const std::string sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), '\0');
    // The final NUL ends the frame and is no part of the JSON, hence the size less 1.
    const QJsonObject command = QJsonDocument::fromJson(QByteArray(sent.data(), qsizetype(sent.size() - 1))).object();
    EXPECT_EQ(command.value("id").toInt(), 1);
    EXPECT_EQ(command.value("method").toString(), "Page.enable");
    EXPECT_EQ(command.value("sessionId").toString(), "S1");
}

TEST_F(FakeBrowser, EventsDuringACallWaitForTheEventLoop) {
    Say(R"({"method":"Page.frameStoppedLoading","params":{}})");
    Say(R"({"id":99,"result":{}})");  // a reply to nobody is ignored
    Say(R"({"id":1,"result":{}})");
    // Call reads past the event and the stray reply to reach its own. The event is held back until
    // the loop runs, so that no handler acts in the middle of the caller's step.
    connection_->Call("Runtime.evaluate");
    EXPECT_EQ(connection_->PendingCount(), 0u) << "the reply to nobody is kept";
    EXPECT_TRUE(events_.empty()) << "delivered inside the call";
    Drain();
    EXPECT_EQ(events_, std::vector<std::string>{"Page.frameStoppedLoading"});
}

TEST_F(FakeBrowser, ErrorReplyNamesTheMethod) {
    Say(R"({"id":1,"error":{"code":-32000,"message":"Cannot navigate to invalid URL"}})");
    EXPECT_THROW_MSG(connection_->Call("Page.navigate"), tarvelo::ERendererError,
                     "Protocol error (Page.navigate): Cannot navigate to invalid URL");
}

TEST_F(FakeBrowser, ClosedPipeFailsTheCallAndEveryPendingSend) {
    QString sendError;
    // Nobody waits for a Send, so there is no one to throw at: its callback gets the failure as
    // the error text instead.
    connection_->Send("Page.navigate", {}, {}, [&](const QJsonObject&, const QString& error) { sendError = error; });
    CloseBrowser();
    EXPECT_THROW_MSG(connection_->Call("Page.getLayoutMetrics"), tarvelo::ERendererError,
                     "The web renderer stopped unexpectedly");
    Drain();
    EXPECT_EQ(sendError, "The web renderer stopped unexpectedly");
    EXPECT_TRUE(connection_->Failed());
    // The failure is final: a call made later throws as well.
    EXPECT_THROW(connection_->Call("Page.enable"), tarvelo::ERendererError);
}

TEST_F(FakeBrowser, SilentBrowserTimesOut) {
    // The message gives whole seconds and never 0: the 50 ms limit is shown as 1 s.
    EXPECT_THROW_MSG(connection_->Call("Page.captureScreenshot", {}, {}, Deadline::In(50ms)), tarvelo::ERendererError,
                     "The web renderer did not answer Page.captureScreenshot within 1 s");
    EXPECT_FALSE(connection_->Failed()) << "a slow call is no dead browser";
}

// The fault this guards against: a browser that wrote without ever ending its
// message was read on until memory ran out.
TEST_F(FakeBrowser, AMessagePastTheLimitFailsTheCallAndIsReadNoFurther) {
    // 1,048,576 bytes, which the error message calls 1 MB.
    constexpr qsizetype kLimit = 1 << 20;
    connection_->SetMessageLimit(kLimit);
    std::atomic<qsizetype> written = 0;
    std::thread flood([fd = browserWrite_, &written] {
        // Each chunk repeats the opening, but without a NUL it all counts as one message. At
        // 65,562 bytes a chunk, the sixteenth passes the limit with 1,048,992 bytes.
        const std::string chunk = R"({"id":1,"result":{"data":")" + std::string(65536, 'A');
        for (int i = 0; i < 1024; ++i) {  // 64 MB, no NUL
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n <= 0)
                return;
            written += n;
        }
    });
    EXPECT_THROW_MSG(connection_->Call("Page.captureScreenshot", {}, {}, Deadline::In(20s)), tarvelo::ERendererError,
                     "The web renderer sent a message of more than 1 MB, longer than any answer to what it was asked");
    EXPECT_TRUE(connection_->Failed());
    // Gives the writer time to push in more, should the connection still be reading. Counted at
    // once, the bytes might look few only because the thread had not got further.
    std::this_thread::sleep_for(200ms);
    // The limit, one read and what the pipe holds.
    EXPECT_LT(written.load(), 3 * kLimit);
    connection_.reset();  // the writer's pipe breaks
    // The join must follow the reset: until its pipe broke, the writer could be blocked in write
    // with nobody reading.
    flood.join();
}

// A wait fails once its session has owed an answer too long, also to calls asked
// before it: a stopped renderer fails the step the silence after it last answered.
TEST_F(FakeBrowser, ASessionSilentTooLongFailsTheWaitOnIt) {
    struct Case {
        const char* what;
        QString session;      // of the call asked first
        QJsonObject params;   // its parameters
        bool answered;        // the browser answers it before the wait
        bool givenUp;         // its handle is dropped unanswered
        bool failsBySilence;  // else the wait reaches its own deadline
    };
    // With awaitPromise the protocol answers only when the page's promise has settled. Such a call
    // can stay open for long in a healthy renderer, so it does not count as an answer owed.
    const Case cases[] = {
        {"unanswered before the wait", "S", {}, false, false, true},
        {"given up on unanswered", "S", {}, false, true, true},
        {"answered meanwhile", "S", {}, true, false, false},
        {"waiting for the page, not for the renderer", "S", {{"awaitPromise", true}}, false, false, false},
        {"of another session", "S2", {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {  // each case on a connection of its own
            TearDown();
            SetUp();
        }
        connection_->SetSilenceLimit(2s);
        PendingReply first = connection_->Request("Runtime.evaluate", c.params, c.session);
        // The silence runs from the first call, not from the start of the wait. After 1.2 s of it,
        // a 2 s limit leaves the next call about 0.8 s, which the message rounds to 1 s; the 20 s
        // deadline is never reached in the rows that fail by silence.
        std::this_thread::sleep_for(1200ms);
        if (c.answered)
            Say(R"({"id":1,"result":{}})");
        // Assigning an empty handle drops the call, but the browser still owes the session an
        // answer, so giving up does not end the silence.
        if (c.givenUp)
            first = PendingReply();
        EXPECT_THROW_MSG(connection_->Call("DOM.getDocument", {}, "S", Deadline::In(c.failsBySilence ? 20s : 300ms)),
                         tarvelo::ERendererError,
                         c.failsBySilence ? "The web renderer did not answer DOM.getDocument within 1 s, nor "
                                            "anything else for 2 s"
                                          : "The web renderer did not answer DOM.getDocument within 1 s");
        // Neither kind of time-out breaks the connection; only the one wait fails.
        EXPECT_FALSE(connection_->Failed());
    }
}

// The fault this guards against: a Tarvelo stopped past a call's limit (SIGSTOP)
// found, once continued, its deadline passed and failed the call unread, though the
// browser had answered meanwhile and the answer sat in the pipe.
TEST_F(FakeBrowser, AnAnswerInThePipePastTheLimitIsTaken) {
    struct Case {
        const char* what;
        bool bySilence;       // the silence limit passes, else the call's own deadline
        bool otherAnswered;   // only an earlier call's answer is in; its own comes later
        size_t size;          // of the answer's data: past the pipe's, it is still being written
    };
    const Case cases[] = {
        {"its own answer, past the deadline", false, false, 10},
        {"its own answer, past the silence", true, false, 10},
        {"an answer longer than the pipe holds, past the deadline", false, false, 3'000'000},
        {"another call's answer, past the silence: the session was heard", true, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        connection_->SetSilenceLimit(1s);
        PendingReply earlier = connection_->Request("Runtime.evaluate", {}, "S");
        // With otherAnswered the awaited call is a second one with the id 2, and earlier stays
        // open as id 1. Otherwise awaited takes over the first call, and earlier is left empty.
        PendingReply awaited = c.otherAnswered ? connection_->Request("DOM.getDocument", {}, "S")
                                               : std::move(earlier);
        // The deadline starts before the sleep: 100 ms are long over when Await begins at 1.3 s.
        // In the silence rows it is the 1 s limit that has passed by then, with most of the 20 s
        // left.
        const Deadline deadline = c.bySilence ? Deadline::In(20s) : Deadline::In(100ms);
        // The answer is written while this process is not reading.
        std::thread browser = SayFromThread(R"({"id":1,"result":{"data":")" + std::string(c.size, 'A') +
                                            R"("}})" + '\0');
        std::this_thread::sleep_for(1300ms);
        std::thread own;
        // The second answer comes about 0.4 s after the wait begins. Had the first one, read at
        // 1.3 s, not restarted the 1 s of silence, the wait would already have failed.
        if (c.otherAnswered)  // long after the silence limit was passed, but within it of the first answer
            own = std::thread([fd = browserWrite_] {
                std::this_thread::sleep_for(400ms);
                const std::string text = std::string(R"({"id":2,"result":{"data":"B"}})") + '\0';
                (void)!write(fd, text.data(), text.size());
            });
        try {
            const QJsonObject result = awaited.Await(deadline);
            // The second call's answer carries the single character "B"; otherwise the size shows
            // that the whole answer was read, also the one of 3,000,000 bytes that was still being
            // written.
            EXPECT_EQ(result.value("data").toString().size(), c.otherAnswered ? 1 : qsizetype(c.size));
        } catch (const tarvelo::ERendererError& error) {
            ADD_FAILURE() << error.what();
            connection_.reset();  // the writer's pipe breaks
        }
        browser.join();
        if (own.joinable())
            own.join();
        // The handler above may have reset the connection, so the pointer is tested first.
        EXPECT_TRUE(connection_ && !connection_->Failed());
    }
}

TEST_F(FakeBrowser, CrashFailsTheCallAtOnce) {
    // Unlike other events, this one is not merely kept for the event loop: it ends the waiting
    // call on its session, long before the 10 s are over.
    Say(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S"})");
    EXPECT_THROW_MSG(connection_->Call("Runtime.evaluate", {}, "S", Deadline::In(10s)), tarvelo::ERendererError,
                     "The web page's renderer crashed");
}

TEST_F(FakeBrowser, SendRepliesArriveThroughTheEventLoopInOrderWithEvents) {
    std::vector<std::string> order;
    // This handler and the Send callback write into one list, which shows the order between events
    // and replies; events_ alone could not.
    QObject::connect(connection_.get(), &DevToolsConnection::Event,
                     [&](const QString& method, const QJsonObject&, const QString&) { order.push_back(method.toStdString()); });
    connection_->Send("Page.navigate", {}, {}, [&](const QJsonObject& result, const QString&) {
        order.push_back("reply " + result.value("loaderId").toString().toStdString());
    });
    Say(R"({"method":"Before","params":{}})");
    Say(R"({"id":1,"result":{"loaderId":"L"}})");
    Say(R"({"method":"After","params":{}})");
    // No call is blocking here, so the connection reads only while the loop runs. The bound on the
    // passes ends the test if a message never comes.
    for (int i = 0; i < 20 && order.size() < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(order, (std::vector<std::string>{"Before", "reply L", "After"}));
}

// The fault this guards against: a screenshot reply that arrives after its wait gave
// up was still parsed and kept until the end of the run.
TEST_F(FakeBrowser, ReplyAfterItsWaitGaveUpIsDroppedNotKept) {
    struct Case {
        const char* name;
        bool raw;
        bool interrupted;  // else timed out
    };
    const Case cases[] = {
        {"raw wait timed out", true, false},
        {"parsed wait timed out", false, false},
        {"raw wait interrupted", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString method = "Page.captureScreenshot";
        PendingReply reply = c.raw ? connection_->RequestRaw(method) : connection_->Request(method);
        const qint64 id = reply.Id();
        // Raised before the wait begins, and the wait must still notice it.
        if (c.interrupted)
            tarvelo::RaiseInterrupt(SIGTERM);
        try {
            c.raw ? (void)reply.AwaitRaw(Deadline::In(20ms)) : (void)reply.Await(Deadline::In(20ms));
            ADD_FAILURE() << "the wait did not give up";
        } catch (const tarvelo::EAbort&) {
            EXPECT_TRUE(c.interrupted);
        } catch (const tarvelo::ERendererError& error) {
            EXPECT_FALSE(c.interrupted);
            EXPECT_NE(std::string(error.what()).find("did not answer Page.captureScreenshot"), std::string::npos);
        }
        // An interrupt stays raised until it is cleared, and would end the Call further down too.
        tarvelo::ClearInterrupt();
        // Giving up takes the call out of the registry at once, not when its late reply arrives.
        EXPECT_EQ(connection_->PendingCount(), 0u);

        // Three reads' worth of picture, then the answer to the next call.
        const std::string late = R"({"id":)" + std::to_string(id) + R"(,"result":{"data":")" +
                                 std::string(3'000'000, 'A') + R"("}})" + '\0';
        // The next call will get the id after this one, so its answer can be written ahead, right
        // behind the late reply. The join has to wait until after that Call, whose reading is what
        // empties the pipe for the writer.
        std::thread browser = SayFromThread(late + R"({"id":)" + std::to_string(id + 1) +
                                            R"(,"result":{"width":7}})" + '\0');
        const QJsonObject next = connection_->Call("Page.getLayoutMetrics", {}, {}, Deadline::In(10s));
        browser.join();
        EXPECT_EQ(next.value("width").toInt(), 7);
        EXPECT_EQ(connection_->PendingCount(), 0u) << "the late reply is held";
        EXPECT_FALSE(connection_->Failed());
    }
}

TEST_F(FakeBrowser, FailureEmptiesTheRegistryAndFailsEveryWaiter) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* reason;
    };
    // The functions capture this, not the connection, so they act on the one that SetUp has made
    // for the row by the time they run.
    const Case cases[] = {
        {"Fail", [this] { connection_->Fail("The page went away"); }, "The page went away"},
        {"crash", [this] { Say(R"({"method":"Inspector.targetCrashed","params":{}})"); },
         "The web page's renderer crashed"},
        {"pipe closed", [this] { CloseBrowser(); }, "The web renderer stopped unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // a fresh browser and connection for each case
        SetUp();
        int broken = 0;
        QObject::connect(connection_.get(), &DevToolsConnection::Broken, [&] { ++broken; });
        PendingReply parsed = connection_->Request("Page.getFrameTree");
        PendingReply raw = connection_->RequestRaw("Page.captureScreenshot");
        // Empty until the callback has run; a bare QString could not tell a callback without an
        // error from no callback at all.
        std::optional<QString> sendError;
        connection_->Send("Page.navigate", {}, {}, [&](const QJsonObject&, const QString& error) { sendError = error; });
        // One reply is in and held, not yet claimed, when the failure comes: the
        // blocking call after it reads it.
        PendingReply answered = connection_->Request("Page.enable");
        const qint64 answeredId = answered.Id();
        Say(R"({"id":)" + std::to_string(answeredId) + R"(,"result":{}})");
        Say(R"({"id":)" + std::to_string(answeredId + 1) + R"(,"result":{}})");
        // This call gets the id answeredId + 1. Reading up to its own reply, it comes past the one
        // to Page.enable, which is stored for its handle.
        connection_->Call("Page.stopLoading");
        // The parsed call, the raw one, the Send, and Page.enable, whose reply counts until its
        // handle claims it.
        ASSERT_EQ(connection_->PendingCount(), 4u);

        c.fail();
        // The crash event and the closed pipe are noticed only when the loop lets the connection
        // read, and the Send callback comes through the loop as well.
        RunUntil([&] { return connection_->Failed() && sendError.has_value(); });
        EXPECT_EQ(connection_->PendingCount(), 0u);
        EXPECT_EQ(broken, 1);
        ASSERT_TRUE(sendError.has_value());
        EXPECT_EQ(*sendError, c.reason);
        // The handles outlive the emptied registry, and each must still throw the reason of the
        // failure. That includes the call whose reply was already in: unclaimed, it is lost with
        // the rest.
        for (const auto& [what, wait] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"parsed", [&] { parsed.Await(Deadline::In(1s)); }},
                 {"raw", [&] { raw.AwaitRaw(Deadline::In(1s)); }},
                 {"answered", [&] { answered.Await(Deadline::In(1s)); }}}) {
            SCOPED_TRACE(what);
            try {
                wait();
                ADD_FAILURE() << "the wait did not fail";
            } catch (const tarvelo::ERendererError& error) {
                EXPECT_EQ(std::string(error.what()), c.reason);
            }
        }
    }
}

TEST_F(FakeBrowser, RepliesInAnyOrderAndFormReachTheirOwnWaits) {
    PendingReply tree = connection_->Request("Page.getFrameTree");
    PendingReply shot = connection_->RequestRaw("Page.captureScreenshot");
    PendingReply other = connection_->RequestRaw("Page.captureScreenshot");
    const std::string shotText = R"({"id":)" + std::to_string(shot.Id()) + R"(,"result":{"data":"QUJD"}})";
    // Not the browser's usual order of keys: found by parsing, still handed over as sent.
    const std::string otherText =
        R"({"sessionId":"S","id":)" + std::to_string(other.Id()) + R"(,"result":{"data":"REVG"}})";
    Say(otherText);
    Say(R"({"method":"Page.frameNavigated","params":{}})");
    Say(shotText);
    Say(R"({"id":)" + std::to_string(tree.Id()) + R"(,"result":{"frameTree":{}}})");

    // The waits run in another order than the arrivals, which were other, the event, shot, tree. A
    // reply read during someone else's wait is kept for its own handle, and a raw one comes back
    // byte for byte.
    EXPECT_EQ(shot.AwaitRaw(Deadline::In(10s)).toStdString(), shotText);
    EXPECT_TRUE(tree.Await(Deadline::In(10s)).contains("frameTree"));
    EXPECT_EQ(other.AwaitRaw(Deadline::In(10s)).toStdString(), otherText);
    EXPECT_EQ(connection_->PendingCount(), 0u);
    EXPECT_TRUE(events_.empty());
    Drain();
    EXPECT_EQ(events_, std::vector<std::string>{"Page.frameNavigated"});
}

TEST_F(FakeBrowser, AwaitOfACallNotAskedThatWayFailsAtOnceAndForgetsIt) {
    PendingReply raw = connection_->RequestRaw("Page.captureScreenshot");
    const qint64 id = raw.Id();
    try {
        // The call was asked raw and is awaited parsed, and the browser never answers. The
        // mismatch has to be noticed before any waiting, or the test would sit here for 60 s.
        raw.Await(Deadline::In(60s));
        ADD_FAILURE() << "no error";
    } catch (const tarvelo::ERendererError& error) {
        EXPECT_EQ(std::string(error.what()), "No reply to Page.captureScreenshot is awaited as call " + std::to_string(id));
    }
    // The failed Await uses the handle up, so it cannot be tried again with AwaitRaw.
    EXPECT_TRUE(raw.Empty());
    EXPECT_EQ(connection_->PendingCount(), 0u) << "a spent handle's call is still registered";
}

// The fault this guards against: several calls sent together and answered one by
// one; when one answer threw, the later ids stayed registered and their replies
// were kept for nobody.
TEST_F(FakeBrowser, AThrowBetweenTwoAnswersLeavesNoCallRegistered) {
    // Kept outside the try block, since the ids are needed after the handles are gone. The three
    // calls have the ids first to first + 2, which leaves first + 3 to the call at the end.
    qint64 first = -1;
    try {
        PendingReply pointer = connection_->Request("Input.dispatchMouseEvent");
        first = pointer.Id();
        PendingReply reveal = connection_->Request("Runtime.evaluate");
        PendingReply shot = connection_->RequestRaw("Page.captureScreenshot");
        // The throw leaves the block, and the destructors of the two handles not yet awaited drop
        // their calls. The handles must therefore live inside the try block for the count after it
        // to be 0.
        pointer.Await(Deadline::In(20ms));  // the browser is silent: a time-out
        reveal.Await(Deadline::In(10s));
        ADD_FAILURE() << "no time-out";
    } catch (const tarvelo::ERendererError& error) {
        EXPECT_NE(std::string(error.what()).find("did not answer Input.dispatchMouseEvent"), std::string::npos);
    }
    EXPECT_EQ(connection_->PendingCount(), 0u);
    // The late replies are dropped as they arrive; the next call gets its own.
    for (qint64 id = first; id < first + 3; ++id)
        Say(R"({"id":)" + std::to_string(id) + R"(,"result":{"late":true}})");
    Say(R"({"id":)" + std::to_string(first + 3) + R"(,"result":{"width":7}})");
    EXPECT_EQ(connection_->Call("Page.getLayoutMetrics").value("width").toInt(), 7);
    EXPECT_EQ(connection_->PendingCount(), 0u) << "a late reply is held";
}

TEST_F(FakeBrowser, MovedHandleIsAnsweredOnceAndDroppedOnce) {
    PendingReply first = connection_->Request("Page.enable");
    // The move hands the registration over: there is still one call, and the emptied handle can no
    // longer drop it.
    PendingReply moved = std::move(first);
    EXPECT_TRUE(first.Empty());
    EXPECT_EQ(connection_->PendingCount(), 1u);
    first = connection_->Request("Page.stopLoading");  // the old one, empty, drops nothing
    EXPECT_EQ(connection_->PendingCount(), 2u);
    moved = std::move(first);  // the call moved over is dropped
    EXPECT_EQ(connection_->PendingCount(), 1u);
    // After the second move the handle stands for Page.stopLoading, so that call's id is the one
    // to answer.
    Say(R"({"id":)" + std::to_string(moved.Id()) + R"(,"result":{"ok":1}})");
    EXPECT_EQ(moved.Await(Deadline::In(10s)).value("ok").toInt(), 1);
    EXPECT_EQ(connection_->PendingCount(), 0u);
}

}  // namespace
