/*
 * Compresses a picture to JPEG band by band and passes the output to the file a buffer at a time.
 * The first WriteRows creates and starts the Encoder, since only then is the depth known; later
 * bands must follow on directly at the same depth. Feed runs libjpeg, which calls back into Put
 * whenever the buffer is full. Commit feeds the remaining rows, has libjpeg flush its tail, and
 * only then commits the file.
 */
#include "image/Jpeg.h"

#include <sys/uio.h>

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <vector>

#include <jpeglib.h>

#include "common/Errors.h"
#include "image/TopDownRows.h"

namespace tarvelo::image {
namespace {

constexpr size_t kBufferBytes = size_t(1) << 19;

// 130686 as "130,686".
std::string Grouped(int64_t n) {
    const std::string digits = std::to_string(n);
    const size_t sign = digits[0] == '-' ? 1 : 0;
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // The sign never gets a comma after it: in "-130686" the test at i = 1 would divide evenly
        // (6 % 3), but i is not past the sign; the comma comes at i = 4.
        if (i > sign && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

}  // namespace

void CheckJpegSize(int64_t width, int64_t height) {
    const std::string page = "The page is " + Grouped(width) + " x " + Grouped(height) + " pixels; ";
    if (width <= 0 || height <= 0)
        throw ERangeError(page + "that picture cannot be written as a JPEG file");
    const bool wide = width > kMaxJpegSide, tall = height > kMaxJpegSide;
    if (wide || tall)
        throw ERangeError(page + "a JPEG holds at most " + Grouped(kMaxJpegSide) + " " +
                          (wide && tall ? "rows and columns" : tall ? "rows" : "columns") + ": write a PNG");
}

// libjpeg's compressor. Its errors, and the file's, come back through longjmp to the
// call that met them (Call), past libjpeg's own frames only, and are thrown from there:
// no C++ exception ever unwinds through the library.
class JpegFileWriter::Encoder {
public:
    explicit Encoder(SafeFile& file) : file_(file), buffer_(kBufferBytes) {
        c_.err = jpeg_std_error(&errors_);
        errors_.error_exit = [](j_common_ptr c) { std::longjmp(static_cast<Encoder*>(c->client_data)->jump_, 1); };
        errors_.output_message = [](j_common_ptr) {};  // warnings are none of the user's business
        // Set before jpeg_create_compress, which may already report an error through it. That call
        // clears the rest of the struct but keeps err and client_data, so dest has to be set after
        // it.
        c_.client_data = this;
        Call([&] { jpeg_create_compress(&c_); });
        created_ = true;
        destination_.init_destination = [](j_compress_ptr) {};
        destination_.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto& self = *static_cast<Encoder*>(c->client_data);
            // libjpeg asks for the whole buffer to be written here, whatever free_in_buffer says.
            self.Put(self.buffer_.size());
            return TRUE;
        };
        destination_.term_destination = [](j_compress_ptr c) {
            auto& self = *static_cast<Encoder*>(c->client_data);
            // Only the used part goes out: with 500,000 of the 524,288 bytes free, the last write
            // is 24,288 bytes.
            self.Put(self.buffer_.size() - self.destination_.free_in_buffer);
        };
        destination_.next_output_byte = buffer_.data();
        destination_.free_in_buffer = buffer_.size();
        c_.dest = &destination_;
    }
    ~Encoder() {
        if (created_)
            jpeg_destroy_compress(&c_);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    void Start(int32_t width, int32_t height, int bitsPerPixel, const JpegOptions& options) {
        c_.image_width = JDIMENSION(width);
        c_.image_height = JDIMENSION(height);
        c_.input_components = bitsPerPixel / 8;
        c_.in_color_space = bitsPerPixel == 32 ? JCS_EXT_BGRX : JCS_EXT_BGR;
        // The order matters: jpeg_set_defaults reads in_color_space and fills in the quality
        // tables and sampling factors, so the options must come after it, and all of them before
        // jpeg_start_compress.
        Call([&] {
            jpeg_set_defaults(&c_);
            jpeg_set_quality(&c_, options.quality, TRUE);
            // Optimal Huffman tables would need a second pass over the whole picture, held in memory.
            c_.optimize_coding = FALSE;
            c_.dct_method = JDCT_ISLOW;
            if (options.fullChroma)
                for (int i = 0; i < c_.num_components; ++i)
                    c_.comp_info[i].h_samp_factor = c_.comp_info[i].v_samp_factor = 1;
            jpeg_start_compress(&c_, TRUE);
        });
    }

    void Feed(JSAMPARRAY rows, JDIMENSION count) {
        Call([&] {
            // jpeg_write_scanlines returns how many rows it took, so the loop goes on from there
            // until the band is used up.
            for (JDIMENSION done = 0; done < count;) done += jpeg_write_scanlines(&c_, rows + done, count - done);
        });
    }
    void Finish() {
        Call([&] { jpeg_finish_compress(&c_); });
    }

private:
    // setjmp must run in a frame that is still live when the jump comes, hence the step runs
    // inside this one. A step must hold no objects with destructors, as longjmp would skip them. A
    // kept file error is thrown again as it was; otherwise the text comes from libjpeg.
    template <typename Step>
    void Call(const Step& step) {
        if (setjmp(jump_) == 0) {
            step();
            return;
        }
        if (failure_)
            std::rethrow_exception(failure_);
        char text[JMSG_LENGTH_MAX];
        (*errors_.format_message)(reinterpret_cast<j_common_ptr>(&c_), text);
        throw EOutOfResources(std::string("The picture could not be compressed: ") + text);
    }

    // Called from within libjpeg: a failure is kept and jumped back with.
    void Put(size_t bytes) {
        try {
            const iovec part = {buffer_.data(), bytes};
            file_.WriteAt(position_, &part, 1);
            position_ += bytes;
        } catch (...) {
            failure_ = std::current_exception();
        }
        // The jump waits until the handler has ended; leaving the catch block by longjmp would
        // skip the end of its exception handling.
        if (failure_)
            std::longjmp(jump_, 1);
        destination_.next_output_byte = buffer_.data();
        destination_.free_in_buffer = buffer_.size();
    }

    jpeg_compress_struct c_{};
    jpeg_error_mgr errors_{};
    jpeg_destination_mgr destination_{};
    bool created_ = false;
    std::jmp_buf jump_{};
    std::exception_ptr failure_;
    // Not owned: JpegFileWriter declares its file before its encoder, so the file is destroyed
    // after it.
    SafeFile& file_;
    uint64_t position_ = 0;
    std::vector<JOCTET> buffer_;
};

JpegFileWriter::JpegFileWriter(const std::string& fileName, int32_t width, int32_t height, JpegOptions options)
    : file_(fileName), width_(width), height_(height), options_(options) {
    CheckJpegSize(width, height);
}

// Defined here because unique_ptr needs the complete Encoder to delete it, and the header only
// declares that class.
JpegFileWriter::~JpegFileWriter() = default;

void JpegFileWriter::WriteRows(const PixelSurface& surface, int32_t top, int32_t count) {
    if (count <= 0)
        return;
    CheckTopDownRows("JPEG", surface, top, count, rowsWritten_, width_, height_);
    const int bpp = surface.BitsPerPixel();
    if (!encoder_) {
        encoder_ = std::make_unique<Encoder>(file_);
        encoder_->Start(width_, height_, bpp, options_);
        depth_ = bpp;
    } else if (bpp != depth_) {
        throw EInvalidOperation("A JPEG file is written from surfaces of one depth");
    }
    std::vector<JSAMPROW> rows(static_cast<size_t>(count));
    // libjpeg takes one pointer for each row, so the rows need not lie top down in memory. The
    // cast is there because its row type is not const, though it only reads them.
    for (int32_t i = 0; i < count; ++i) rows[size_t(i)] = const_cast<JSAMPROW>(surface.Row(top + i));
    encoder_->Feed(rows.data(), JDIMENSION(count));
    rowsWritten_ += count;
}

void JpegFileWriter::Commit(const PixelSurface& surface) {
    // With 64 of 100 rows written this adds rows 64 to 99; with all written it returns at once.
    // The constructor refuses a height of 0, so encoder_ exists by the next line even if no band
    // came before.
    WriteRows(surface, rowsWritten_, height_ - rowsWritten_);
    encoder_->Finish();
    file_.Commit();
}

}  // namespace tarvelo::image
