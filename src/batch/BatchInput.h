#pragma once
// What tarvelo-batch is asked to do: its options and operands, and the list of
// pages read from LIST or standard input. Both are plain parsing, apart from the run.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/Limits.h"
#include "common/PictureFormat.h"

namespace tarvelo::batch {

struct Options {
    enum class Mode { Run, Help, Version, Worker };
    Mode mode = Mode::Run;
    int32_t delaySeconds = 0;
    int jobs = 0;             // 0: DefaultJobs()
    std::string report;       // empty: standard output
    int32_t numberFrom = 1;   // the number of the list's first line
    std::optional<PictureFormat> format;  // unset: as TARVELO_FORMAT says
    bool gallery = false;     // a thumbnail a page, and OUTDIR/index.html of them all
    std::optional<int> quality;           // a JPEG's; unset: as TARVELO_QUALITY says
    std::string scale;        // checked; empty: as TARVELO_SCALE says
    std::string colorScheme;  // checked; empty: as TARVELO_COLOR_SCHEME says
    std::optional<std::string> cookies;    // unset: as TARVELO_COOKIES says
    std::vector<std::string> headers;      // none: as TARVELO_HEADERS says
    std::optional<std::string> userAgent;  // unset: as TARVELO_USER_AGENT says
    bool scripts = false;                  // false: as TARVELO_SCRIPTS says
    std::optional<std::string> waitFor;    // unset: as TARVELO_WAIT_FOR says
    std::string outDir;
    std::string list;         // empty: standard input
};

// Pages at once when --jobs is not given: four fifths of the processors this
// process may use, no more than GiBs of free memory, at least one.
int DefaultJobs();

// Throws EConvertError or ERangeError with the message the user sees.
Options ParseOptions(int argc, const char* const* argv);

// One page of the list: its line number, the picture's file name within OUTDIR and
// its address; a line that cannot be captured carries why instead.
struct Page {
    int line = 0;
    std::string file;
    std::string url;
    std::string error;
    bool handedOn = false;  // a worker died before it took it, and it went to another
};

// Where the page's picture goes.
inline std::string PicturePath(const std::string& outDir, const Page& page) { return outDir + "/" + page.file; }

using capture::kMaxAddress;
// A line of the list is kept up to an address of kMaxAddress with a name before it;
// a longer one fails, the rest of it read past unkept up to this many bytes, where
// the list is taken for no text (a binary file, /dev/zero) and read no further.
constexpr size_t kMaxKeptLine = kMaxAddress + 4096;
constexpr size_t kMaxLine = size_t(64) << 20;

// The list as it arrives, split into pages. Lines are an address, or NAME<TAB>URL;
// blank lines and those starting with '#' (after leading blanks) are skipped. N.bmp
// for an address alone, NAME.bmp else (or .png, or the extension given). A line
// with a control character in its name or address (other than the tab between
// them) fails alone, and says which and where. With thumbnails, each page's
// thumbnail's name (see ThumbnailName) is its too.
class ListParser {
public:
    explicit ListParser(std::string extension = "bmp", int32_t firstNumber = 1, bool thumbnails = false);
    // Takes the next bytes of the list; each line they complete becomes a page in out.
    void Feed(std::string_view bytes, std::vector<Page>& out);
    // The end of the list: a last line without a line break is a line too.
    void Finish(std::vector<Page>& out);
    // Why the list is read no further, once a line ran past kMaxLine; else empty.
    const std::string& Stopped() const { return stopped_; }
    // The number the next line gets.
    int32_t NextNumber() const { return number_; }
    // Bytes of a line not yet ended are held: Finish would make a page of them.
    bool Holding() const { return lineBytes_ > 0 && stopped_.empty(); }

private:
    void EndLine(std::vector<Page>& out);

    std::string extension_;
    int32_t number_;
    bool thumbnails_;
    std::string line_;        // the line so far, up to kMaxKeptLine bytes
    size_t lineBytes_ = 0;    // its length, those not kept included
    std::string stopped_;
    std::map<std::string, int32_t> taken_;  // file name -> the line that has it
};

// The whole of a list's text, as a ListParser reads it.
std::vector<Page> ParseList(const std::string& text, const std::string& extension = "bmp");

// The usage text --help prints.
std::string HelpText();

}  // namespace tarvelo::batch
