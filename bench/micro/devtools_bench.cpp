// Framing (MessageFramer) and parsing (ParseDevToolsMessage) one large DevTools
// reply, fed in pipe-sized chunks. Sizes of 25, 50 and 100 MB with a fitted
// complexity show whether the cost is one pass: bytes_per_second stays level
// and the fit says O(N).
#include "browser/DevToolsConnection.h"
#include "browser/MessageFramer.h"

#include <benchmark/benchmark.h>
#include <QByteArray>
#include <algorithm>
#include <map>
#include <vector>

namespace {

using tarvelo::browser::MessageFramer;
using tarvelo::browser::ParseDevToolsMessage;

// A screenshot reply's shape: a long base64 string inside the result, then a NUL.
QByteArray Reply(qsizetype megabytes) {
    const qsizetype payload = megabytes * 1000 * 1000;
    QByteArray text = QByteArrayLiteral("{\"id\":42,\"result\":{\"data\":\"");
    QByteArray data(payload, Qt::Uninitialized);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (qsizetype i = 0; i < payload; ++i)
        data[i] = alphabet[(i * 2654435761u >> 7) & 63];
    text += data;
    text += QByteArrayLiteral("\"},\"sessionId\":\"8A0C9B4D1E2F3A4B5C6D7E8F9A0B1C2D\"}");
    text.append('\0');
    return text;
}

const QByteArray& CachedReply(qsizetype megabytes) {
    static std::map<qsizetype, QByteArray> cache;
    auto& text = cache[megabytes];
    if (text.isEmpty())
        text = Reply(megabytes);
    return text;
}

void Feed(const QByteArray& text, qsizetype chunk, std::vector<QByteArray>& out) {
    MessageFramer framer;
    for (qsizetype at = 0; at < text.size(); at += chunk)
        framer.Feed(text.constData() + at, std::min(chunk, text.size() - at), out);
}

void BM_Frame(benchmark::State& state, qsizetype chunkKiB) {
    const QByteArray& text = CachedReply(state.range(0));
    const qsizetype chunk = chunkKiB * 1024;
    for (auto _ : state) {
        std::vector<QByteArray> out;
        Feed(text, chunk, out);
        if (out.size() != 1)
            state.SkipWithError("the framer did not return one message");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
    state.SetComplexityN(text.size());
}

void BM_Parse(benchmark::State& state) {
    const QByteArray& text = CachedReply(state.range(0));
    const QByteArray message = text.left(text.size() - 1);
    for (auto _ : state) {
        const auto parsed = ParseDevToolsMessage(message);
        if (!parsed.valid || parsed.id != 42)
            state.SkipWithError("the reply did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
    state.SetComplexityN(text.size());
}

void BM_FrameAndParse(benchmark::State& state) {
    const QByteArray& text = CachedReply(state.range(0));
    const qsizetype chunk = 1024 * 1024;
    for (auto _ : state) {
        std::vector<QByteArray> out;
        Feed(text, chunk, out);
        const auto parsed = ParseDevToolsMessage(out.at(0));
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
    state.SetComplexityN(text.size());
}

// 1 MiB is what the connection reads at once from its enlarged pipe; 64 KiB is
// a pipe left at the system's default size.
void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}
BENCHMARK_CAPTURE(BM_Frame, chunk_1MiB, 1024)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Frame, chunk_64KiB, 64)->Apply(Sizes);
BENCHMARK(BM_Parse)->Apply(Sizes);
BENCHMARK(BM_FrameAndParse)->Apply(Sizes);

}  // namespace
