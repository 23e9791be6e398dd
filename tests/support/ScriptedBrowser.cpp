/*
 * Plays the browser's end of a pipe conversation: a thread reads JSON commands ended by NUL,
 * records them and writes the answers a test has set, or usual ones. The test's threads and the
 * serving thread share the rules, commands and outbox under mutex_; changed_ announces newly read
 * commands and markers, and a byte in wake_ brings the thread out of poll. All output passes
 * through one string in Serve, which keeps replies and events in order. Stop joins the thread
 * before the descriptors it uses are closed.
 */
#include "support/ScriptedBrowser.h"

#include "browser/Str.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace tarvelo::test {
namespace {

using browser::Str;

std::string Json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A JSON string, quoted and escaped.
std::string Json(const QString& text) {
    // A JSON document's top level is an array or object here, so the text is wrapped in an array
    // and the brackets are cut off again: ["a"] becomes "a" with its quotes.
    const std::string array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).toStdString();
    return array.substr(1, array.size() - 2);
}

// As Chromium writes them: a reply's id first, its session last.
std::string Framed(std::string text, const QString& sessionId) {
    // text arrives without its closing brace, so that the session can still be appended:
    // {"id":3,"result":{} becomes {"id":3,"result":{},"sessionId":"S"}. The NUL that ends the
    // message is added as a char, since a string literal "\0" would append nothing.
    if (!sessionId.isEmpty())
        text += ",\"sessionId\":" + Json(sessionId);
    return text + "}" + '\0';
}

std::string EventText(const Event& event) {
    return Framed("{\"method\":" + Json(event.method) + ",\"params\":" + Json(event.params), event.sessionId);
}

QString Png(int width, int height, QRgb colour) {
    // An image with no width or height is null and could not be saved, so each side is at least 1.
    QImage image(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(png.toBase64());
}

void WriteAll(int fd, const std::string& text) {
    // A write may take only part of the text, so it goes on from there. Any failure but an
    // interruption drops the rest without notice. For the wake pipe that does no harm: if it is
    // full, the thread has bytes to wake it already.
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // The -1 makes a repeated close do nothing, which lets the destructor call Stop after a test
    // has done so.
    fd = -1;
}

}  // namespace

Answer Answer::With(QJsonObject result) {
    Answer answer;
    answer.result = std::move(result);
    return answer;
}

Answer Answer::Error(QString message) {
    Answer answer;
    answer.kind = Kind::Error;
    answer.error = std::move(message);
    return answer;
}

Answer Answer::Silence() {
    Answer answer;
    // Texts then writes neither result nor error, though events set by Before and After still go
    // out. A test can answer such a command later with Reply.
    answer.kind = Kind::Silence;
    return answer;
}

Answer Answer::Before(Event event) const {
    // Works on a copy, so a shared Answer stays as it was and calls can be chained:
    // Before(a).Before(b) sends a, then b, then the reply.
    Answer answer = *this;
    answer.before.push_back(std::move(event));
    return answer;
}

Answer Answer::After(Event event) const {
    Answer answer = *this;
    answer.after.push_back(std::move(event));
    return answer;
}

Answer Answer::ThenDie() const {
    Answer answer = *this;
    answer.thenDie = true;
    return answer;
}

ScriptedBrowser::ScriptedBrowser() {
    if (::pipe2(toRenderer_, O_CLOEXEC) != 0 || ::pipe2(toBrowser_, O_CLOEXEC) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("no pipe for the scripted browser");
    // A second descriptor for the renderer's writing end, so that Commands can still write its
    // markers after TakeWriteFd has handed the first away. Both lead into the same pipe, so the
    // order of writing is kept.
    marker_ = ::fcntl(toBrowser_[1], F_DUPFD_CLOEXEC, 0);
    // The browser's own ends never block: it reads while the renderer does not.
    ::fcntl(toRenderer_[1], F_SETFL, O_NONBLOCK);
    ::fcntl(toBrowser_[0], F_SETFL, O_NONBLOCK);
    // Started last, because Serve uses all three pipes at once.
    thread_ = std::thread([this] { Serve(); });
}

ScriptedBrowser::~ScriptedBrowser() {
    Stop();
    CloseFd(toRenderer_[0]);
    CloseFd(toBrowser_[1]);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
}

// The caller takes over the descriptor and must close it; the destructor then finds -1. A second
// call returns -1.
int ScriptedBrowser::TakeReadFd() { return std::exchange(toRenderer_[0], -1); }
int ScriptedBrowser::TakeWriteFd() { return std::exchange(toBrowser_[1], -1); }

void ScriptedBrowser::Stop() {
    {
        // Set under the lock, so that a thread in Commands cannot check the flag, miss the change
        // and then sleep through the notification.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    WriteAll(wake_[1], "x");
    // The thread must be gone before its descriptors are closed, or it could use a number that has
    // since been given to another file.
    if (thread_.joinable())
        thread_.join();
    CloseFd(toRenderer_[1]);
    CloseFd(toBrowser_[0]);
    CloseFd(marker_);
}

void ScriptedBrowser::On(const QString& method, Answer answer) {
    const std::lock_guard lock(mutex_);
    // Holds for each later command of this method until replaced; answers queued by OnNext come
    // first.
    rules_[method] = std::move(answer);
}

void ScriptedBrowser::OnNext(const QString& method, Answer answer) {
    const std::lock_guard lock(mutex_);
    // Each entry serves one command. With two queued, the first two commands get them in order and
    // the third falls back to the rule from On or the usual result.
    next_[method].push_back(std::move(answer));
}

void ScriptedBrowser::Push(Event event) { Enqueue({{EventText(event)}}); }

void ScriptedBrowser::Reply(qint64 id, Answer answer) {
    std::vector<Outgoing> items;
    {
        // The command must have been read already, so a test usually calls WaitFor first. The lock
        // covers Texts as well, which may look through commands_, and ends before Enqueue, which
        // takes it again.
        const std::lock_guard lock(mutex_);
        const auto command = std::find_if(commands_.begin(), commands_.end(),
                                          [id](const Command& c) { return c.id == id; });
        if (command == commands_.end())
            throw std::logic_error("no command " + std::to_string(id) + " to reply to");
        for (std::string& text : Texts(*command, answer))
            items.push_back({std::move(text)});
        if (answer.thenDie)
            items.push_back({{}, true});
    }
    Enqueue(std::move(items));
}

// Queued like a message, so whatever was pushed before is still written first.
void ScriptedBrowser::Die() { Enqueue({{{}, true}}); }

void ScriptedBrowser::Enqueue(std::vector<Outgoing> items) {
    {
        // One lock for the whole group keeps its items together, with nothing from another thread
        // between them.
        const std::lock_guard lock(mutex_);
        for (Outgoing& item : items)
            outbox_.push_back(std::move(item));
    }
    WriteAll(wake_[1], "x");
}

std::vector<Command> ScriptedBrowser::Commands() const {
    // A marker behind whatever the renderer wrote so far: once the browser has read
    // it, it has read those too.
    std::unique_lock lock(mutex_);
    // Markers are numbered so that a caller waits for its own and not for one sent earlier by
    // another call.
    const qint64 marker = ++markersSent_;
    // The write can block on a full pipe until the serving thread reads, and that thread needs the
    // lock to go on.
    lock.unlock();
    WriteAll(marker_, "{\"marker\":" + std::to_string(marker) + "}" + '\0');
    lock.lock();
    // Gives up after 20 seconds or when stopping; the commands recorded so far are returned either
    // way.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return markersRead_ >= marker || stopping_; });
    return commands_;
}

std::vector<Command> ScriptedBrowser::Commands(const QString& method) const {
    std::vector<Command> all = Commands();
    std::erase_if(all, [&](const Command& c) { return c.method != method; });
    return all;
}

std::optional<Command> ScriptedBrowser::WaitFor(const QString& method, int count,
                                                std::chrono::milliseconds limit) const {
    // Counts from the first command ever recorded, not from this call: with count 2 the second one
    // of that method is returned, at once if it has already come. The result is empty when the
    // limit passes first.
    std::unique_lock lock(mutex_);
    std::optional<Command> found;
    changed_.wait_for(lock, limit, [&] {
        int seen = 0;
        for (const Command& command : commands_)
            if (command.method == method && ++seen == count)
                found = command;
        return found.has_value();
    });
    return found;
}

QString ScriptedBrowser::LoaderId(int navigation) { return Str("L") + QString::number(navigation); }

// Writes the row into red and green, so that a test can tell from a picture which clip it came
// from: top 600 is 0x258, giving red 2, green 88 and blue 128. Colours repeat after 65536 rows.
QRgb ScriptedBrowser::BandColour(int top) { return qRgb((top >> 8) & 0xff, top & 0xff, 0x80); }

void ScriptedBrowser::Serve() {
    // A write to a renderer that is gone fails with EPIPE here, not the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::string out;  // written as fast as the renderer reads
    bool dying = false;
    QByteArray in;
    char chunk[65536];
    for (;;) {
        // Room to write is asked for only while output waits; otherwise poll would return at once,
        // over and over, with nothing to do.
        const bool writing = !out.empty() && toRenderer_[1] >= 0;
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {toBrowser_[0], POLLIN, 0},
                         {writing ? toRenderer_[1] : -1, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        // The wake bytes are drained before the outbox is looked at. A byte that comes later wakes
        // the next round, so no queued item is left lying.
        while (::read(wake_[0], chunk, sizeof chunk) > 0) {
        }
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        TakeOutbox(out, dying);
        for (ssize_t n; (n = ::read(toBrowser_[0], chunk, sizeof chunk)) > 0;)
            in.append(chunk, n);
        // A read may end inside a message: from "A", NUL, "B" only A is handled, and B stays in
        // the buffer until its own NUL arrives.
        for (qsizetype end; (end = in.indexOf('\0')) >= 0; in.remove(0, end + 1))
            Handle(in.left(end), out, dying);
        if (!out.empty() && toRenderer_[1] >= 0) {
            // The pipe does not block, so a full one takes part of the text or none; the remainder
            // stays in out for the next round.
            const ssize_t n = ::write(toRenderer_[1], out.data(), out.size());
            if (n > 0)
                out.erase(0, size_t(n));
            else if (n < 0 && errno == EPIPE)
                out.clear();  // nobody reads any more
        }
        // The end is closed only when the last text has been written, so the renderer reads
        // everything before it sees the end of the stream. Commands are still read and recorded
        // afterwards.
        if (dying && out.empty())
            CloseFd(toRenderer_[1]);
    }
}

void ScriptedBrowser::TakeOutbox(std::string& out, bool& dying) {
    const std::lock_guard lock(mutex_);
    for (; !outbox_.empty(); outbox_.pop_front()) {
        // Whatever is queued behind a die item is dropped, while text that came before it stays in
        // out.
        if (!dying)
            out += outbox_.front().text;
        dying = dying || outbox_.front().die;
    }
}

void ScriptedBrowser::Handle(const QByteArray& text, std::string& out, bool& dying) {
    const QJsonObject message = QJsonDocument::fromJson(text).object();
    if (message.contains(Str("marker"))) {
        {
            const std::lock_guard lock(mutex_);
            // A marker is neither recorded as a command nor answered; it only releases the waiting
            // Commands call.
            markersRead_ = message.value(Str("marker")).toInteger();
        }
        changed_.notify_all();
        return;
    }
    // What the test sent before this command was written goes out before its answer.
    TakeOutbox(out, dying);
    const Command command{message.value(Str("id")).toInteger(-1), message.value(Str("method")).toString(),
                          message.value(Str("params")).toObject(), message.value(Str("sessionId")).toString()};
    std::vector<std::string> texts;
    bool die = false;
    {
        const std::lock_guard lock(mutex_);
        // Recorded before the answer is made, because UsualResult counts this command among the
        // navigations.
        commands_.push_back(command);
        Answer answer;
        if (auto next = next_.find(command.method); next != next_.end() && !next->second.empty()) {
            answer = std::move(next->second.front());
            next->second.pop_front();
        } else if (auto rule = rules_.find(command.method); rule != rules_.end()) {
            answer = rule->second;
        }
        texts = Texts(command, answer);
        die = answer.thenDie;
    }
    changed_.notify_all();
    // A dying browser still records commands, but answers none.
    if (dying)
        return;
    for (const std::string& reply : texts)
        out += reply;
    // Set only after the replies are in out, so an answer made with ThenDie is itself still
    // delivered.
    dying = die;
}

// Call with mutex_ held: the usual result of a navigation reads commands_.
std::vector<std::string> ScriptedBrowser::Texts(const Command& command, const Answer& answer) const {
    std::vector<std::string> texts;
    for (const Event& event : answer.before)
        texts.push_back(EventText(event));
    const std::string id = "{\"id\":" + std::to_string(command.id);
    if (answer.kind == Answer::Kind::Result)
        texts.push_back(Framed(id + ",\"result\":" + Json(answer.result ? *answer.result : UsualResult(command)),
                               command.sessionId));
    else if (answer.kind == Answer::Kind::Error)
        texts.push_back(Framed(id + ",\"error\":{\"code\":-32000,\"message\":" + Json(answer.error) + "}",
                               command.sessionId));
    for (const Event& event : answer.after)
        texts.push_back(EventText(event));
    return texts;
}

QJsonObject ScriptedBrowser::UsualResult(const Command& command) const {
    const QString& method = command.method;
    if (method == Str("Target.getTargets"))
        return {{Str("targetInfos"), QJsonArray{QJsonObject{{Str("targetId"), kTargetId},
                                                            {Str("type"), Str("page")},
                                                            {Str("url"), Str("about:blank")}}}}};
    if (method == Str("Target.attachToTarget"))
        return {{Str("sessionId"), kPageSession}};
    if (method == Str("Page.getFrameTree"))
        return {{Str("frameTree"),
                 QJsonObject{{Str("frame"), QJsonObject{{Str("id"), kMainFrame}, {Str("url"), Str("about:blank")}}}}}};
    if (method == Str("Page.navigate")) {
        // Counts the navigations with ids up to this one, assuming that ids rise. With ids 4 and 9
        // the loaders are L1 and L2, even when 4 is answered after 9 has arrived.
        const auto navigation = std::count_if(commands_.begin(), commands_.end(), [&](const Command& c) {
            return c.method == method && c.id <= command.id;
        });
        return {{Str("frameId"), kMainFrame}, {Str("loaderId"), LoaderId(int(navigation))}};
    }
    if (method == Str("Runtime.evaluate"))
        return {{Str("result"), DocumentValue(Str("<html><head></head><body></body></html>"))}};
    if (method == Str("Page.getLayoutMetrics"))
        return {{Str("cssContentSize"),
                 QJsonObject{{Str("x"), 0}, {Str("y"), 0}, {Str("width"), 800}, {Str("height"), 600}}}};
    if (method == Str("Page.captureScreenshot")) {
        // Without a clip the picture is 800 by 600 from row 0, the same size as the layout metrics
        // above.
        const QJsonObject clip = command.params.value(Str("clip")).toObject();
        return {{Str("data"), Png(clip.value(Str("width")).toInt(800), clip.value(Str("height")).toInt(600),
                                  BandColour(clip.value(Str("y")).toInt()))}};
    }
    // Any other method is acknowledged with an empty result, so the renderer is not kept waiting
    // for a reply.
    return {};
}

}  // namespace tarvelo::test
