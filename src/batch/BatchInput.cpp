/*
 * Turns the batch's two inputs, its command line and its list, into checked data, and holds the
 * help text. ParseOptions() throws at the first argument it cannot accept, so no half-read options
 * come back. ListParser works the other way: a bad line becomes a page with its error set, and the
 * lines after it are still read. Bytes go in through Feed() in chunks of any size, EndLine() makes
 * a page of a completed line, and Finish() must follow the last chunk. The line under way, the
 * line number and the file names taken so far live in the parser between calls.
 */
#include "batch/BatchInput.h"

#include "batch/GalleryFiles.h"
#include "common/ColorScheme.h"
#include "batch/NetworkOptions.h"
#include "common/CommandLine.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/IntText.h"
#include "common/JpegQuality.h"
#include "common/Machine.h"
#include "common/Printable.h"
#include "common/ShortAddress.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tarvelo::batch {
namespace {

// More workers than this would only wait for each other on any machine we know.
constexpr int kMaxJobs = 256;
// Line numbers are int32_t and end at 2147483647, so a list numbered from this maximum still has
// over 1.1 billion lines before the count overflows.
constexpr int32_t kMaxFirstNumber = 1000000000;

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone has no first character to keep, and substr() would throw on npos. Past
    // this check the search from the end always finds something.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// 0 is refused rather than taken as a default: Batch reads a jobs value of 0 or less as not given
// and asks DefaultJobs() instead.
int32_t Jobs(const std::string& text) {
    int32_t jobs = 0;
    if (!TryStrToInt(text, jobs) || jobs < 1 || jobs > kMaxJobs)
        throw ERangeError("--jobs must be a whole number from 1 to " + std::to_string(kMaxJobs) + "; '" + text +
                          "' is not");
    return jobs;
}

int32_t NumberFrom(const std::string& text) {
    int32_t first = 0;
    // Room is left for the lines after it.
    if (!TryStrToInt(text, first) || first < 0 || first > kMaxFirstNumber)
        throw ERangeError("--number-from must be a whole number from 0 to " + std::to_string(kMaxFirstNumber) +
                          "; '" + text + "' is not");
    return first;
}

int32_t Delay(const std::string& text) {
    const int32_t seconds = StrToInt(text);
    CheckDelay(seconds, text);
    return seconds;
}

}  // namespace

// Adding 2 before dividing by 5 rounds four fifths to the nearest whole number: 8 processors give
// 34 / 5 = 6 workers, 4 give 3, and 1 gives 1.
int DefaultJobs() {
    // Four fifths of the processors fill the machine: past that each worker more adds
    // processor time a page and no pages a second (bench/README.md).
    const int processors = (UsableProcessors() * 4 + 2) / 5;
    // A long page in flight may take most of a GiB.
    const uint64_t memory = AvailableMemory() >> 30;
    // Memory is counted in whole GiB, one for each worker: 8 processors with 4 GiB available give
    // min(6, 4) = 4.
    return std::max(1, memory > 0 ? std::min(processors, int(memory)) : processors);
}

// Goes through the arguments once, splitting each into a name and perhaps a value, then lets the
// branch for that name fetch what it needs through flag() or takeValue(). When an option is
// repeated, the later value replaces the earlier one, except for headers, which are handed to
// AddHeaderOption() one by one.
Options ParseOptions(int argc, const char* const* argv) {
    Options options;
    std::vector<std::string> operands;
    bool optionsOver = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument count as operands too; an empty OUTDIR thus reaches its
        // own message below instead of being called an unknown option.
        if (optionsOver || arg == "-" || arg.empty() || arg[0] != '-' || !operands.empty()) {
            // Options come before the operands: what follows the first operand is one.
            operands.push_back(arg);
            continue;
        }
        // Reached only before the first operand; it lets an OUTDIR start with a dash, as in "--
        // -out". A "--" after an operand is an operand itself.
        if (arg == "--") {
            optionsOver = true;
            continue;
        }
        // --name=value, --name value, -n value or -nvalue.
        std::string name = arg, value;
        // Tells "--report=" (a value is given, and it is empty) from "--report" (the value is the
        // next argument). Testing value.empty() instead would make the first form swallow the
        // argument after it.
        bool inlineValue = false;
        if (arg.rfind("--", 0) == 0) {
            // Only the first '=' divides, so a value may hold more of them: "--header=X: a=b"
            // gives the value "X: a=b".
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
        } else if (arg.size() > 2) {
            // The short form has no separator: "-j4" gives "-j" and "4", while in "-j=4" the value
            // is "=4", which Jobs() then refuses.
            name = arg.substr(0, 2);
            value = arg.substr(2);
            inlineValue = true;
        }
        // The last mode given wins. Letters cannot be bundled: "-hV" reads as -h with the value
        // "V" and is refused here.
        const auto flag = [&](Options::Mode mode) {
            if (inlineValue)
                throw EConvertError("option " + name + " takes no value");
            options.mode = mode;
        };
        // Moves i past a value that stands in its own argument, so a branch must call this once
        // and keep the result. The next argument is taken whatever it looks like: "--report
        // --gallery" names the report file "--gallery".
        const auto takeValue = [&]() -> std::string {
            if (inlineValue)
                return value;
            if (i + 1 >= argc)
                throw EConvertError("option " + name + " needs a value");
            return argv[++i];
        };
        if (name == "-h" || name == "--help")
            flag(Options::Mode::Help);
        else if (name == "-V" || name == "--version")
            flag(Options::Mode::Version);
        else if (name == "--worker")
            flag(Options::Mode::Worker);
        else if (name == "-d" || name == "--delay")
            options.delaySeconds = Delay(takeValue());
        else if (name == "-j" || name == "--jobs")
            options.jobs = Jobs(takeValue());
        else if (name == "-n" || name == "--number-from")
            options.numberFrom = NumberFrom(takeValue());
        else if (name == "-r" || name == "--report")
            options.report = takeValue();
        else if (name == "--gallery") {
            // Sets the mode to what it already is: the call is made for its check that no value
            // was attached. --scripts does the same.
            flag(options.mode);
            options.gallery = true;
        }
        else if (name == "-f" || name == "--format") {
            const std::string format = takeValue();
            options.format = ParsePictureFormat(format.c_str());
            if (format.empty() || !options.format)
                throw EConvertError("option " + name + " takes bmp, png or jpeg, not '" + format + "'");
        }
        else if (name == "-q" || name == "--quality") {
            const std::string quality = takeValue();
            options.quality = ParseJpegQuality(quality.c_str());
            if (quality.empty() || !options.quality)
                throw ERangeError("--quality must be " + JpegQualityRange() + "; '" + quality + "' is not");
        }
        else if (name == "--scale") {
            // Kept as text; the parsed number serves only to check it here. --color-scheme is
            // handled the same way.
            options.scale = takeValue();
            if (options.scale.empty() || !ParseDeviceScale(options.scale.c_str()))
                throw EConvertError("option " + name + " takes a number from " + DeviceScaleRange() + ", not '" + options.scale + "'");
        }
        else if (name == "--color-scheme") {
            options.colorScheme = takeValue();
            if (options.colorScheme.empty() || !ParseColorScheme(options.colorScheme.c_str()))
                throw EConvertError("option " + name + " takes light or dark, not '" + options.colorScheme + "'");
        }
        else if (name == "--cookies")
            options.cookies = takeValue();
        else if (name == "--header")
            AddHeaderOption(options.headers, takeValue());
        else if (name == "--user-agent")
            options.userAgent = takeValue();
        else if (name == "--scripts") {
            flag(options.mode);
            options.scripts = true;
        }
        else if (name == "--wait-for") {
            options.waitFor = takeValue();
            if (options.waitFor->empty())
                throw EConvertError("option " + name + " takes a CSS selector, not ''");
        }
        else
            throw EConvertError("unknown option " + name);
    }
    // Must come before the operand checks: Batch starts its workers with "--worker" alone, and
    // they would fail there for want of an OUTDIR.
    if (options.mode != Options::Mode::Run)
        return options;
    if (operands.empty() || operands.size() > 2)
        throw EConvertError(operands.empty() ? "OUTDIR is missing" : "too many operands: '" + operands[2] + "'");
    options.outDir = operands[0];
    if (operands.size() == 2)
        options.list = operands[1];
    // A quoted but unset shell variable arrives as an empty operand. It counts as one, so the
    // check for a missing OUTDIR lets it through.
    if (options.outDir.empty())
        throw EConvertError("OUTDIR is empty");
    return options;
}

ListParser::ListParser(std::string extension, int32_t firstNumber, bool thumbnails)
    : extension_(std::move(extension)), number_(firstNumber), thumbnails_(thumbnails) {}

// A line may be spread over several calls: what has no line break yet waits in line_ and
// lineBytes_. Once stopped_ is set, this and Finish() do nothing more.
void ListParser::Feed(std::string_view bytes, std::vector<Page>& out) {
    while (!bytes.empty() && stopped_.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        // Counts the line's full length, while line_ keeps no more than kMaxKeptLine bytes of it.
        // Endless input thus takes bounded memory, and EndLine() can still tell that a line was
        // cut.
        lineBytes_ += part.size();
        if (line_.size() < kMaxKeptLine)
            line_.append(part.substr(0, kMaxKeptLine - line_.size()));
        if (end == std::string_view::npos) {
            if (lineBytes_ > kMaxLine)
                stopped_ = "line " + std::to_string(number_) + " runs on for more than " +
                           std::to_string(kMaxLine >> 20) +
                           " MiB without a line break: the list is no text, and is read no further";
            return;
        }
        EndLine(out);
        bytes.remove_prefix(end + 1);
    }
}

// Ends a last line that has no line break. After a text that ends in one, lineBytes_ is 0 and no
// extra line is counted.
void ListParser::Finish(std::vector<Page>& out) {
    if (stopped_.empty() && lineBytes_ > 0)
        EndLine(out);
}

// Makes one page of the line, or none if it is blank or a comment. The checks run in order and the
// first error found stays, since the later ones are skipped once page.error is set.
void ListParser::EndLine(std::vector<Page>& out) {
    static const std::string kTooLong = capture::AddressTooLong();
    const int32_t line = number_++;
    // Both are emptied before any return below; otherwise a skipped line would run into the next
    // one.
    const std::string raw = std::exchange(line_, {});
    const size_t bytes = std::exchange(lineBytes_, 0);
    const std::string content = Trimmed(raw);
    if (content.empty() || content[0] == '#')
        return;
    Page page{line, std::to_string(line) + "." + extension_, content, {}};
    if (bytes > kMaxKeptLine) {
        // Only its start is kept: enough to say which it was.
        page.url = ShortAddress(content);
        page.error = kTooLong;
        out.push_back(std::move(page));
        return;
    }
    // The tab is found in the line as it is: trimming would take an empty name's.
    const size_t tab = raw.find('\t');
    // Only the first tab divides the line. Trimming the address also takes the carriage return of
    // a list with CRLF line ends.
    if (tab != std::string::npos) {
        const std::string name = Trimmed(raw.substr(0, tab));
        page.url = Trimmed(raw.substr(tab + 1));
        page.file = name + "." + extension_;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            page.error = "the name '" + Printable(name) + "' is no file name here (empty, '.', '..' or with a '/')";
    }
    // Nothing is cut at a NUL nor shown raw: the line fails, saying where.
    const size_t first = raw.find_first_not_of(" \t\r\n\v\f");
    const size_t last = raw.find_last_not_of(" \t\r\n\v\f");
    // Runs between the first and last characters that are not blank, so blanks at the ends are no
    // error. Positions count from 1 in the untrimmed line: with the tab at index 1, a control
    // character at index 3 is reported in the address at byte 4. The cast keeps bytes above 127
    // from turning negative.
    for (size_t at = first; page.error.empty() && at <= last; ++at)
        if (at != tab && IsControl(static_cast<unsigned char>(raw[at])))
            page.error = std::string(tab != std::string::npos && at < tab ? "the name" : "the address") +
                         " holds the control character " + ControlName(static_cast<unsigned char>(raw[at])) +
                         " at byte " + std::to_string(at + 1) + " of the line";
    // Only a line with a tab can get here without an address, such as a name followed by a tab and
    // nothing else.
    if (page.error.empty() && page.url.empty())
        page.error = "the line has no address";
    if (page.error.empty() && page.url.size() > kMaxAddress)
        page.error = kTooLong;
    if (page.error.empty()) {
        // A second page of one name would replace the first's picture.
        const auto [it, fresh] = taken_.emplace(page.file, line);
        if (!fresh)
            page.error = page.file + " is line " + std::to_string(it->second) + "'s already";
        else if (thumbnails_)
            page.error = TakeThumbnailName(taken_, page.file, line);
    }
    // Pages with an error go out as well: Batch::Pump() fails them without a worker, which gives
    // them their row in the report.
    out.push_back(std::move(page));
}

std::vector<Page> ParseList(const std::string& text, const std::string& extension) {
    std::vector<Page> pages;
    ListParser parser(extension);
    parser.Feed(text, pages);
    parser.Finish(pages);
    return pages;
}

// The defaults and ranges are written out by hand: "4/5 of the processors" repeats DefaultJobs(),
// and the options repeat ParseOptions(), so a change there needs one here. --worker is accepted
// but not listed.
std::string HelpText() {
    return "Usage: tarvelo-batch [OPTION]... OUTDIR [LIST]\n"
           "Capture every web page of LIST (standard input without it) to a picture in OUTDIR,\n"
           "each as `tarvelo FILE URL DELAY` would, several at once; OUTDIR is made if need be.\n"
           "LIST is read as it arrives: a page starts as soon as its line is in.\n"
           "\n"
           "A line of LIST is an address (written to N.bmp, N its line number) or NAME, a tab\n"
           "and an address (written to NAME.bmp; .png for PNG, .jpg for JPEG); blank lines and\n"
           "lines starting with # are skipped.\n"
           "\n"
           "  -d, --delay=S        wait S seconds after each page has loaded, as tarvelo's delay (0)\n"
           "  -j, --jobs=N         capture N pages at once (4/5 of the processors, at least 1)\n"
           "  -f, --format=F       write bmp, png or jpeg pictures (TARVELO_FORMAT, else bmp)\n"
           "  -q, --quality=Q      a JPEG's quality, 1 to 100 (TARVELO_QUALITY, else 90)\n"
           "      --scale=S        draw S device pixels a CSS pixel, 0.25 to 4: 2 for HiDPI\n"
           "                       pictures (TARVELO_SCALE, else 1)\n"
           "      --color-scheme=C show pages in the light or dark colour scheme\n"
           "                       (TARVELO_COLOR_SCHEME, else light)\n"
           "  -n, --number-from=N  number the list's first line N (1), as for one shard of a list\n"
           "  -r, --report=FILE    write the report to FILE instead of standard output\n"
           "      --gallery        also write OUTDIR/index.html: each page's thumbnail (N.thumb.png),\n"
           "                       address, status, size, file and message, as the batch goes\n"
           "      --cookies=FILE   start each page with the cookies of FILE, a cookie file as\n"
           "                       curl -c writes it (TARVELO_COOKIES)\n"
           "      --header=H       send H, as 'Name: value', with the requests to each page's own\n"
           "                       origin, and to no other; once a header (TARVELO_HEADERS)\n"
           "      --user-agent=UA  the User-Agent the browsers send (TARVELO_USER_AGENT)\n"
           "      --scripts        run the pages' own scripts, and wait until their network has\n"
           "                       been quiet for 0.5 s (TARVELO_SCRIPTS=on)\n"
           "      --wait-for=SEL   with --scripts, also wait until the CSS selector SEL matches\n"
           "                       (TARVELO_WAIT_FOR)\n"
           "  -h, --help           print this help and exit\n"
           "  -V, --version        print the version and exit\n"
           "\n"
           "The report is tab-separated: a line of column names, then a row for each page as it\n"
           "finishes: line, code (0 written, 2 failed), file, url, status (HTTP), final_url,\n"
           "width, height, seconds and message.\n"
           "Exit status: 0 when every page was written, 2 when any failed, 1 when the batch\n"
           "cannot start or cannot write its report, 128 + the signal's number when a signal\n"
           "ends it.\n";
}

}  // namespace tarvelo::batch
