/*
 * Builds the gallery's HTML and keeps its file up to date while the batch runs. GalleryWriter
 * turns a finished page into a row once, stores that HTML by line number, and joins the stored
 * rows into a whole document at each write. Writes are spaced by an elapsed timer and a
 * single-shot QTimer, so the delayed ones need a running Qt event loop. GalleryHtml makes the same
 * document in one go from rows held as data. Text from outside passes through HtmlEscape,
 * AddressHref or FileHref before it enters the markup.
 */
#include "batch/Gallery.h"

#include "batch/Report.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "image/Thumbnail.h"
#include "common/Printable.h"
#include "common/ShortAddress.h"
#include "image/SafeFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace tarvelo::batch {
namespace {

// A long batch's gallery is rewritten at most this often.
constexpr int kRewriteMs = 1000;

// The class names here are the ones RowHtml puts on its rows and cells, so a change to one needs
// the other. The written, warned and failed rules style a whole row by the class of its tr.
constexpr char kStyle[] = R"(body { font: 14px/1.4 sans-serif; margin: 16px; color: #222; background: #fff }
h1 { font-size: 20px; margin: 0 0 4px }
p.summary { margin: 0 0 12px; color: #444 }
table { border-collapse: collapse }
th, td { padding: 6px 8px; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top }
th { background: #f2f2f2 }
td.shot img { display: block; border: 1px solid #bbb; background: #fff }
td.shot .none { display: block; width: 200px; padding: 24px 0; text-align: center; color: #888; border: 1px dashed #bbb }
td.address, td.message { min-width: 180px; max-width: 360px; overflow-wrap: anywhere }
td.mark { font-weight: bold; white-space: nowrap }
td.final { color: #555 }
tr.written td.mark { color: #2e7d32 }
tr.warned td.mark { color: #222; background: #ffca28 }
tr.failed { background: #fdecea }
tr.failed td.mark { color: #fff; background: #c62828 }
tr.failed td.message { color: #8e0000; font-weight: bold }
)";

// The prefix must be in lower case, since only the text is folded. Folding covers A to Z alone and
// so does not depend on the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == (t >= 'A' && t <= 'Z' ? char(t - 'A' + 'a') : t);
           });
}

// Zero or less gives an empty cell, so a page without a status shows nothing rather than 0.
std::string Number(int value) { return value > 0 ? std::to_string(value) : std::string(); }

// A link to href showing text, or the text alone when there is no target.
std::string Link(const std::string& href, const std::string& text) {
    if (href.empty())
        return text;
    return "<a href=\"" + href + "\">" + text + "</a>";
}

// A row is failed when its code is not 0, whatever its status. A picture written from a page that
// answered 404 has code 0 and is warned; code 0 with status 200 is written.
std::string RowHtml(const GalleryRow& row, int32_t screenRows) {
    const Page& page = row.page;
    const Outcome& o = row.outcome;
    const bool failed = o.code != 0;
    const bool warned = !failed && o.status >= 400;
    std::string html = "<tr class=\"" + std::string(failed ? "failed" : warned ? "warned" : "written") + "\">";
    html += "<td class=\"mark\">" + std::string(failed ? "&#x2717; failed" : warned ? "! written" : "&#x2713;") +
            "<br>line " + std::to_string(page.line) + "</td>";
    // The thumbnail leads to the picture; a page without one says so.
    html += "<td class=\"shot\">";
    // An empty name gives an empty target, which Link turns into plain content without an anchor.
    const std::string picture = page.file.empty() ? std::string() : FileHref(page.file);
    if (!failed && !o.thumbnail.empty()) {
        // The size is worked out from the picture's own size and the first screen's rows, so the
        // browser can reserve the space before a lazily loaded thumbnail arrives.
        const image::ThumbnailSize size = image::ThumbnailSizeOf(o.width, o.height, screenRows);
        html += Link(picture, "<img src=\"" + FileHref(ThumbnailName(page.file)) + "\" width=\"" +
                                  std::to_string(size.width) + "\" height=\"" + std::to_string(size.height) +
                                  "\" alt=\"\" loading=\"lazy\">");
    } else {
        html += std::string("<span class=\"none\">") + (failed ? "no picture" : "no thumbnail") + "</span>";
    }
    html += "</td>";
    // A password in an address is shown nowhere, a link's target included.
    const std::string url = HidePassword(page.url);
    // The final address is compared with the listed one after both went through HidePassword, so
    // two that look alike on the page are not shown twice.
    const std::string shown = HidePassword(o.shown);
    html += "<td class=\"address\">" + Link(AddressHref(url), HtmlEscape(url));
    if (!shown.empty() && shown != url)
        html += "<br><span class=\"final\">&#x2192; " + Link(AddressHref(shown), HtmlEscape(shown)) + "</span>";
    html += "</td>";
    html += "<td class=\"status\">" + Number(o.status) + "</td>";
    html += "<td class=\"picture\">";
    if (!failed && o.width > 0)
        html += std::to_string(o.width) + " &#xd7; " + std::to_string(o.height) + "<br>";
    // A failed page's file is not this batch's picture: an older one may be there.
    if (!failed && !page.file.empty())
        html += Link(picture, HtmlEscape(page.file));
    html += "</td>";
    char seconds[32];
    // One decimal is kept, so 2.34 shows as 2.3. A value too long for the buffer would be cut, not
    // written past its end.
    std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
    html += "<td class=\"seconds\">" + std::string(seconds) + "</td>";
    html += "<td class=\"message\">" + HtmlEscape(OneLine(QString::fromStdString(o.message)).toStdString()) + "</td>";
    return html + "</tr>\n";
}

// Counts the pages that have a row so far, not those of the list: 5 rows with 2 failed read "5
// pages: 3 written, 2 failed." The signal is tested before ended because Finish sets ended in both
// cases.
std::string SummaryLine(size_t pages, size_t failed, GalleryState state) {
    std::string text = std::to_string(pages) + (pages == 1 ? " page: " : " pages: ") +
                       std::to_string(pages - failed) + " written, " + std::to_string(failed) + " failed. ";
    if (state.signal != 0)
        return text + "The batch was stopped by " + SignalName(state.signal) + ".";
    return text + (state.ended ? "The batch has ended." : "The batch goes on: reload this page for more.");
}

// The whole document around its rows, each already made.
std::string Document(const std::string& outDir, const std::string& rows, size_t pages, size_t failed,
                     GalleryState state) {
    const std::string title = "tarvelo-batch: " + HtmlEscape(outDir);
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"generator\" content=\"tarvelo-batch\">\n<title>" +
           title + "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n<h1>" + title +
           "</h1>\n<p class=\"summary\">" + SummaryLine(pages, failed, state) + "</p>\n<table>\n"
           "<thead><tr><th></th><th>first screen</th><th>address</th><th>status</th>"
           "<th>picture</th><th>seconds</th><th>message</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n</body>\n</html>\n";
}

}  // namespace

// Printable goes first, over the raw text, and each resulting character is then replaced once, so
// the & of a reference made here is not escaped again. Both quotes are covered because the result
// is also used inside attributes.
std::string HtmlEscape(std::string_view text) {
    std::string html;
    html.reserve(text.size());
    for (const char c : Printable(text)) {
        switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '"': html += "&quot;"; break;
        case '\'': html += "&#39;"; break;
        default: html += c;
        }
    }
    return html;
}

// The result is already escaped and goes into an attribute as it is; escaping it again would break
// addresses containing &. An empty result makes Link show the text unlinked.
std::string AddressHref(std::string_view url) {
    for (const std::string_view scheme : {"http://", "https://", "file:"})
        if (StartsWithNoCase(url, scheme))
            return HtmlEscape(url);
    return {};
}

// Works on bytes, so a UTF-8 name is encoded byte by byte: "a b.png" becomes "./a%20b.png", and é
// becomes %C3%A9. A % in the name becomes %25, so the link decodes to the exact name.
std::string FileHref(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string href = "./";
    for (const char c : name) {
        // Unsigned, because a negative char shifted right would index kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
        // first to be encoded as %00.
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            (c != '\0' && std::strchr("-._~", c))) {
            href += c;
        } else {
            href += '%';
            href += kHex[byte >> 4];
            href += kHex[byte & 15];
        }
    }
    return href;
}

// Rows come out in the order given; nothing is sorted here.
std::string GalleryHtml(const std::string& outDir, const std::vector<GalleryRow>& rows, int32_t screenRows,
                        GalleryState state) {
    std::string html;
    size_t failed = 0;
    for (const GalleryRow& row : rows) {
        html += RowHtml(row, screenRows);
        failed += row.outcome.code != 0;
    }
    return Document(outDir, html, rows.size(), failed, state);
}

// fileName_ is built from the member outDir_, not the moved-from parameter, which relies on
// outDir_ being declared first. The first screen's rows are read once here, so viewport and scale
// must be settled before a writer is made.
GalleryWriter::GalleryWriter(std::string outDir)
    : outDir_(std::move(outDir)), fileName_(outDir_ + "/" + kGalleryName), screenRows_(FirstScreenRows()) {
    later_.setSingleShot(true);
    connect(&later_, &QTimer::timeout, this, [this] { Write({}); });
}

bool GalleryWriter::Start() { return Write({}); }

// The row is kept even when no write follows, so the next write includes it. With the last write
// at 0 ms, a page at 300 ms starts the timer for 700 ms, one at 500 ms finds it running and only
// adds its row, and both appear at about 1000 ms.
void GalleryWriter::Add(const Page& page, double seconds, const Outcome& outcome) {
    // Made once: a row never changes, and a long batch's gallery is written again and again.
    rows_.emplace(page.line, RowHtml(GalleryRow{page, seconds, outcome}, screenRows_));
    failed_ += outcome.code != 0;
    if (!written_.isValid() || written_.elapsed() >= kRewriteMs)
        Write({});
    else if (!later_.isActive())
        later_.start(int(kRewriteMs - written_.elapsed()));
}

// A signal of 0 means the batch ended by itself. Write stops a pending timer first, so no delayed
// write can later replace this text with one saying the batch goes on.
bool GalleryWriter::Finish(int signal) {
    return Write({true, signal});
}

// The clock restarts before the write is tried, so a failing write is not repeated for each page
// either. The timer and Add ignore the result; the reason stays in error_ until a write succeeds.
bool GalleryWriter::Write(GalleryState state) {
    later_.stop();
    written_.start();
    std::string rows;
    for (const auto& [line, row] : rows_)
        rows += row;
    const std::string html = Document(outDir_, rows, rows_.size(), failed_, state);
    try {
        image::SafeFile file(fileName_);
        // iovec has no const form, hence the cast; html must stay alive until WriteAt has
        // returned.
        const iovec part = {const_cast<char*>(html.data()), html.size()};
        file.WriteAt(0, &part, 1);
        file.Commit();
    } catch (const Exception& error) {
        error_ = "cannot write the gallery: " + std::string(error.what());
        return false;
    }
    error_.clear();
    return true;
}

}  // namespace tarvelo::batch
