/*
 * Writes a PNG file band by band, compressing on several threads while keeping the output in page
 * order. WriteRows splits a band into chunks; workers convert their rows to RGB, filter and
 * deflate them into finished IDAT chunks, and the calling thread appends these once the workers
 * have ended. Between calls the object carries the file position, the count of rows written, the
 * running Adler-32 and the last row, which the next band's first filter needs. Commit writes the
 * rows still due, closes the zlib stream and the PNG, and then commits the file.
 */
#include "image/Png.h"
#include "image/PngFilters.h"
#include "image/TopDownRows.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "common/Errors.h"

namespace tarvelo::image {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Deflate with a 32 KiB window, fastest level: (0x78 * 256 + 0x01) % 31 == 0.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
// An empty final block of fixed codes: the stream's end after the last sync-flushed chunk.
constexpr uint8_t kFinalBlock[2] = {0x03, 0x00};
// A target for filtered bytes a chunk, from which the constructor derives chunkRows: at width 1000
// a row takes 3001 bytes, giving 349 rows.
constexpr size_t kChunkBytes = 1 << 20;
constexpr int kMaxThreads = 8;
constexpr int kMaxParts = 512;  // iovecs a write, well under IOV_MAX

// High byte first whatever the machine's order, as PNG's numbers and zlib's closing checksum
// require.
void PutU32(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}

std::string U32(uint32_t v) {
    std::string s(4, '\0');
    PutU32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

// A surface row (B,G,R,A or B,G,R) as R,G,B.
void ToRgb(const uint8_t* from, int step, int32_t width, uint8_t* rgb) {
    for (int32_t x = 0; x < width; ++x, from += step, rgb += 3) {
        rgb[0] = from[2];
        rgb[1] = from[1];
        rgb[2] = from[0];
    }
}

// libpng's heuristic: the filter whose bytes, read as signed, are smallest in sum.
uint64_t Cost(const uint8_t* out, size_t n) {
    uint64_t sum = 0;
    // A byte of 0xFF counts as 1 and 0x80 as 128, so small differences either way are cheap.
    for (size_t i = 0; i < n; ++i) sum += uint64_t(std::abs(int(int8_t(out[i]))));
    return sum;
}

void FilterRow(PngFilter filter, const uint8_t* row, const uint8_t* prior, size_t n, uint8_t* out);

// Both out and trial need n + 1 bytes, and they must not overlap. On equal cost the earlier filter
// in the list stays.
void AdaptiveRow(const uint8_t* row, const uint8_t* prior, size_t n, uint8_t* out, uint8_t* trial) {
    uint64_t best = UINT64_MAX;
    for (const PngFilter f : {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::Paeth}) {
        FilterRow(f, row, prior, n, trial);
        // Skips the filter's own number, which is not pixel data.
        const uint64_t cost = Cost(trial + 1, n);
        if (cost < best) {
            best = cost;
            std::memcpy(out, trial, n + 1);
        }
    }
}

// Writes n + 1 bytes: the filter's number, then the differences modulo 256, so 5 - 10 is stored as
// 251. Both row and prior hold unfiltered RGB, and n is at least 3. A pixel is 3 bytes, hence the
// distance of 3 to the left neighbour.
void FilterRow(PngFilter filter, const uint8_t* row, const uint8_t* prior, size_t n, uint8_t* out) {
    out[0] = uint8_t(filter);
    ++out;
    switch (filter) {
        case PngFilter::None:
            std::memcpy(out, row, n);
            break;
        case PngFilter::Sub:
            std::memcpy(out, row, 3);
            for (size_t i = 3; i < n; ++i) out[i] = uint8_t(row[i] - row[i - 3]);
            break;
        case PngFilter::Up:
            for (size_t i = 0; i < n; ++i) out[i] = uint8_t(row[i] - prior[i]);
            break;
        case PngFilter::Paeth:
            // The first pixel has nothing to its left, so left and upper left count as 0 and the
            // predictor is simply the byte above.
            for (size_t i = 0; i < 3; ++i) out[i] = uint8_t(row[i] - Paeth(0, prior[i], 0));
            for (size_t i = 3; i < n; ++i) out[i] = uint8_t(row[i] - Paeth(row[i - 3], prior[i], prior[i - 3]));
            break;
        case PngFilter::Adaptive:  // a choice among the others, made by AdaptiveRow
            throw EInvalidOperation("No such PNG filter");
    }
}

// One thread's deflater and rows, kept for all the chunks it takes.
class Deflater {
public:
    explicit Deflater(int level) {
        // Negative window bits give bare deflate data without zlib's header or checksum; those
        // belong to the whole picture and are added once, by WriteRows and Commit.
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw EOutOfResources("Out of system resources");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The whole IDAT chunk (length, type, data, CRC) of `raw`, after `lead` bytes of its own.
    std::string Idat(const uint8_t* raw, size_t size, const uint8_t* lead, size_t leadSize) {
        // Clears the history of the chunk this thread did before, so the result does not depend on
        // which thread takes which chunk.
        deflateReset(&z_);
        // Room for length and type (8), the lead, the deflated data, a margin of 16 for the sync
        // flush, and the CRC (4).
        std::string out(8 + leadSize + deflateBound(&z_, uLong(size)) + 16 + 4, '\0');
        auto* bytes = reinterpret_cast<uint8_t*>(out.data());
        std::memcpy(bytes + 4, "IDAT", 4);
        std::memcpy(bytes + 8, lead, leadSize);
        z_.next_in = const_cast<uint8_t*>(raw);
        z_.avail_in = uInt(size);
        z_.next_out = bytes + 8 + leadSize;
        z_.avail_out = uInt(out.size() - 8 - leadSize - 4);
        // A full output buffer can mean that the flush has more to write, so it counts as failure
        // even when all input was taken.
        if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0 || z_.avail_out == 0)
            throw EOutOfResources("The picture could not be compressed");
        // The length covers lead and deflated data alone, while the CRC also covers the type. With
        // 2 lead bytes and 100 deflated ones the length is 102, the CRC starts at 110 and the
        // chunk is 114 bytes.
        const size_t length = size_t(z_.next_out - bytes) - 8;
        PutU32(bytes, uint32_t(length));
        PutU32(bytes + 8 + length, uint32_t(crc32_z(0, bytes + 4, 4 + length)));
        out.resize(8 + length + 4);
        return out;
    }

private:
    z_stream z_{};
};

}  // namespace

// A slice of a band and its result. The worker that draws it fills in the last three fields; the
// calling thread reads them after the workers have been joined.
struct PngFileWriter::Chunk {
    int32_t top = 0;
    int32_t rows = 0;
    uint32_t adler = 1;
    size_t rawSize = 0;
    std::string idat;
};

// The initialisers run before the size check, so a negative width is taken as 0 to keep the
// buffer's size sensible. lastRow_ starts as zeros, which is the row PNG assumes above the first
// one.
PngFileWriter::PngFileWriter(const std::string& fileName, int32_t width, int32_t height, PngOptions options)
    : file_(fileName), width_(width), height_(height), options_(options), lastRow_(size_t(std::max(width, 0)) * 3) {
    if (width <= 0 || height <= 0)
        throw ERangeError("The page is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels; that picture cannot be written as a PNG file");
    if (options_.chunkRows <= 0)
        options_.chunkRows = int32_t(std::max<size_t>(1, kChunkBytes / (lastRow_.size() + 1)));
    // hardware_concurrency may return 0, which becomes 1. A thread count given by the caller is
    // not capped.
    if (options_.threads <= 0)
        options_.threads = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxThreads);
}

void PngFileWriter::Put(const iovec* parts, int count) {
    file_.WriteAt(position_, parts, count);
    // Advances only after WriteAt has returned; it throws on failure.
    for (int i = 0; i < count; ++i) position_ += parts[i].iov_len;
}

void PngFileWriter::PutChunk(const char type[4], const std::string& data) {
    // head and tail must be named variables, since the iovecs point into them until Put returns.
    const std::string head = U32(uint32_t(data.size())) + std::string(type, 4);
    uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const uint8_t*>(type), 4));
    crc = uint32_t(crc32_z(crc, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    const std::string tail = U32(crc);
    const iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                            {const_cast<char*>(data.data()), data.size()},
                            {const_cast<char*>(tail.data()), tail.size()}};
    Put(parts, 3);
}

void PngFileWriter::WriteRows(const PixelSurface& surface, int32_t top, int32_t count) {
    if (count <= 0)
        return;
    CheckTopDownRows("PNG", surface, top, count, rowsWritten_, width_, height_);
    const int step = surface.BitsPerPixel() / 8;

    // Nothing written yet means this is the first band, so the signature and IHDR go out ahead of
    // it.
    if (position_ == 0) {
        const iovec signature = {const_cast<uint8_t*>(kSignature), sizeof kSignature};
        Put(&signature, 1);
        std::string header = U32(uint32_t(width_)) + U32(uint32_t(height_));
        header += std::string{8, 2, 0, 0, 0};  // 8 bits a channel, RGB, deflate, adaptive filters, not interlaced
        PutChunk("IHDR", header);
    }

    std::vector<Chunk> chunks;
    // The last chunk takes what is left: 1000 rows at 349 a chunk make 349, 349 and 302.
    for (int32_t y = top; y < top + count; y += options_.chunkRows) {
        Chunk& chunk = chunks.emplace_back();
        chunk.top = y;
        chunk.rows = std::min(options_.chunkRows, top + count - y);
    }

    const size_t rowBytes = lastRow_.size();
    // Workers draw chunk numbers from this counter, so no two get the same one and a quick worker
    // simply takes more.
    std::atomic<size_t> next = 0;
    // One slot a worker, so errors are stored without a lock; its size is also the number of
    // workers.
    std::vector<std::exception_ptr> errors(size_t(std::min<size_t>(size_t(options_.threads), chunks.size())));
    const auto work = [&](size_t worker) {
        // An exception leaving a thread's function would end the program, so it is caught and
        // handed to the calling thread.
        try {
            Deflater deflater(options_.level);
            std::vector<uint8_t> raw, rows(rowBytes * 2), trial(rowBytes + 1);
            uint8_t* row = rows.data();
            uint8_t* prior = rows.data() + rowBytes;
            for (size_t i; (i = next++) < chunks.size();) {
                Chunk& chunk = chunks[i];
                // The row above the chunk: the last one written before this band, or one of it.
                if (chunk.top == top)
                    std::copy(lastRow_.begin(), lastRow_.end(), prior);
                else
                    ToRgb(surface.Row(chunk.top - 1), step, width_, prior);
                raw.resize(size_t(chunk.rows) * (rowBytes + 1));
                for (int32_t r = 0; r < chunk.rows; ++r) {
                    ToRgb(surface.Row(chunk.top + r), step, width_, row);
                    uint8_t* out = raw.data() + size_t(r) * (rowBytes + 1);
                    if (options_.filter == PngFilter::Adaptive)
                        AdaptiveRow(row, prior, rowBytes, out, trial.data());
                    else
                        FilterRow(options_.filter, row, prior, rowBytes, out);
                    // The row just filtered becomes the prior of the next by exchanging pointers,
                    // without a copy.
                    std::swap(row, prior);
                }
                chunk.rawSize = raw.size();
                chunk.adler = uint32_t(adler32_z(1, raw.data(), raw.size()));
                // Tested by page row, not chunk number, because each band has a chunk 0 but the
                // zlib header may appear only once in the file.
                const bool first = chunk.top == 0;
                chunk.idat = deflater.Idat(raw.data(), raw.size(), kZlibHeader, first ? sizeof kZlibHeader : 0);
            }
        } catch (...) {
            errors[worker] = std::current_exception();
            // Leaves no chunk to draw, so the other workers stop after the one they have.
            next = chunks.size();
        }
    };
    {
        // The closing brace joins the helpers, before errors and chunks are read. The calling
        // thread is worker 0, so a single chunk starts no thread.
        std::vector<std::jthread> helpers;
        for (size_t w = 1; w < errors.size(); ++w) helpers.emplace_back(work, w);
        work(0);
    }
    // Comes before the band's first IDAT is written, so a failed band adds no picture data.
    for (const std::exception_ptr& error : errors)
        if (error)
            std::rethrow_exception(error);

    std::vector<iovec> parts;
    for (const Chunk& chunk : chunks) {
        // Joins the chunks' separate checksums as if the bytes had been summed in one run; this
        // holds only in page order and with the filtered sizes.
        adler_ = uint32_t(adler32_combine(adler_, chunk.adler, z_off_t(chunk.rawSize)));
        parts.push_back({const_cast<char*>(chunk.idat.data()), chunk.idat.size()});
    }
    for (size_t at = 0; at < parts.size(); at += kMaxParts)
        Put(parts.data() + at, int(std::min<size_t>(kMaxParts, parts.size() - at)));
    // Copied now because the caller may move the surface to the next band, which whitens it,
    // before the next call.
    ToRgb(surface.Row(top + count - 1), step, width_, lastRow_.data());
    rowsWritten_ += count;
}

// The surface must still hold the rows not yet written. When there are none, WriteRows gets a
// count of 0 and does nothing.
void PngFileWriter::Commit(const PixelSurface& surface) {
    WriteRows(surface, rowsWritten_, height_ - rowsWritten_);
    // Built after WriteRows, since adler_ must cover the last rows too. The block and the checksum
    // make an IDAT of 6 data bytes.
    PutChunk("IDAT", std::string(reinterpret_cast<const char*>(kFinalBlock), sizeof kFinalBlock) + U32(adler_));
    PutChunk("IEND", {});
    file_.Commit();
}

}  // namespace tarvelo::image
