#include "browser/DevToolsConnection.h"
#include "browser/MessageFramer.h"
#include "common/Errors.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using tarvelo::browser::DevToolsConnection;
using tarvelo::browser::MessageFramer;
using tarvelo::browser::ParseDevToolsMessage;

namespace {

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
    big[1234] = 'y';
    MessageFramer framer;
    std::vector<QByteArray> out;
    for (size_t at = 0; at < big.size(); at += 4096)
        framer.Feed(big.data() + at, qsizetype(std::min<size_t>(4096, big.size() - at)), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(framer.Pending(), qsizetype(big.size()));
    framer.Feed("\0", 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), qsizetype(big.size()));
    EXPECT_EQ(out[0][1234], 'y');
    EXPECT_EQ(framer.Pending(), 0);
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
    EXPECT_EQ(event.id, -1);
    EXPECT_EQ(event.method, "Page.loadEventFired");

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
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "devtools_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void SetUp() override {
        int toUs[2], toBrowser[2];
        ASSERT_EQ(pipe2(toUs, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(toBrowser, O_CLOEXEC), 0);
        browserWrite_ = toUs[1];
        browserRead_ = toBrowser[0];
        connection_ = std::make_unique<DevToolsConnection>(toUs[0], toBrowser[1]);
        QObject::connect(connection_.get(), &DevToolsConnection::Event,
                         [this](const QString& method, const QJsonObject&, const QString&) {
                             events_.push_back(method.toStdString());
                         });
        fcntl(browserRead_, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        connection_.reset();
        if (browserWrite_ >= 0)
            close(browserWrite_);
        close(browserRead_);
    }
    void Say(const std::string& json) {
        const std::string framed = json + '\0';
        ASSERT_EQ(write(browserWrite_, framed.data(), framed.size()), ssize_t(framed.size()));
    }
    std::string Sent() {
        char buffer[4096];
        const ssize_t n = read(browserRead_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    void CloseBrowser() {
        close(browserWrite_);
        browserWrite_ = -1;
    }
    void Drain() { QCoreApplication::processEvents(); }

    int browserWrite_ = -1;
    int browserRead_ = -1;
    std::unique_ptr<DevToolsConnection> connection_;
    std::vector<std::string> events_;
};

TEST_F(FakeBrowser, CallSendsFramedCommandAndReturnsItsResult) {
    Say(R"({"id":1,"result":{"answer":42}})");
    const QJsonObject result = connection_->Call("Page.enable", {{"a", 1}}, "S1");
    EXPECT_EQ(result.value("answer").toInt(), 42);
    const std::string sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), '\0');
    const QJsonObject command = QJsonDocument::fromJson(QByteArray(sent.data(), qsizetype(sent.size() - 1))).object();
    EXPECT_EQ(command.value("id").toInt(), 1);
    EXPECT_EQ(command.value("method").toString(), "Page.enable");
    EXPECT_EQ(command.value("sessionId").toString(), "S1");
}

TEST_F(FakeBrowser, EventsDuringACallWaitForTheEventLoop) {
    Say(R"({"method":"Page.frameStoppedLoading","params":{}})");
    Say(R"({"id":99,"result":{}})");  // a reply to nobody is ignored
    Say(R"({"id":1,"result":{}})");
    connection_->Call("Runtime.evaluate");
    EXPECT_TRUE(events_.empty()) << "delivered inside the call";
    Drain();
    EXPECT_EQ(events_, std::vector<std::string>{"Page.frameStoppedLoading"});
}

TEST_F(FakeBrowser, ErrorReplyNamesTheMethod) {
    Say(R"({"id":1,"error":{"code":-32000,"message":"Cannot navigate to invalid URL"}})");
    try {
        connection_->Call("Page.navigate");
        FAIL() << "no error";
    } catch (const tarvelo::ERendererError& error) {
        EXPECT_STREQ(error.what(), "Protocol error (Page.navigate): Cannot navigate to invalid URL");
    }
}

TEST_F(FakeBrowser, ClosedPipeFailsTheCallAndEveryPendingSend) {
    QString sendError;
    connection_->Send("Page.navigate", {}, {}, [&](const QJsonObject&, const QString& error) { sendError = error; });
    CloseBrowser();
    EXPECT_THROW(
        {
            try {
                connection_->Call("Page.getLayoutMetrics");
            } catch (const tarvelo::ERendererError& error) {
                EXPECT_STREQ(error.what(), "The web renderer stopped unexpectedly");
                throw;
            }
        },
        tarvelo::ERendererError);
    Drain();
    EXPECT_EQ(sendError, "The web renderer stopped unexpectedly");
    EXPECT_TRUE(connection_->Failed());
    EXPECT_THROW(connection_->Call("Page.enable"), tarvelo::ERendererError);
}

TEST_F(FakeBrowser, SilentBrowserTimesOut) {
    try {
        connection_->Call("Page.captureScreenshot", {}, {}, 50);
        FAIL() << "no time-out";
    } catch (const tarvelo::ERendererError& error) {
        EXPECT_NE(std::string(error.what()).find("did not answer Page.captureScreenshot"), std::string::npos);
    }
    EXPECT_FALSE(connection_->Failed()) << "a slow call is no dead browser";
}

TEST_F(FakeBrowser, CrashFailsTheCallAtOnce) {
    Say(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S"})");
    try {
        connection_->Call("Runtime.evaluate", {}, "S", 10000);
        FAIL() << "no error";
    } catch (const tarvelo::ERendererError& error) {
        EXPECT_STREQ(error.what(), "The web page's renderer crashed");
    }
}

TEST_F(FakeBrowser, SendRepliesArriveThroughTheEventLoopInOrderWithEvents) {
    std::vector<std::string> order;
    QObject::connect(connection_.get(), &DevToolsConnection::Event,
                     [&](const QString& method, const QJsonObject&, const QString&) { order.push_back(method.toStdString()); });
    connection_->Send("Page.navigate", {}, {}, [&](const QJsonObject& result, const QString&) {
        order.push_back("reply " + result.value("loaderId").toString().toStdString());
    });
    Say(R"({"method":"Before","params":{}})");
    Say(R"({"id":1,"result":{"loaderId":"L"}})");
    Say(R"({"method":"After","params":{}})");
    for (int i = 0; i < 20 && order.size() < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(order, (std::vector<std::string>{"Before", "reply L", "After"}));
}

}  // namespace
