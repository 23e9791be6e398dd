#pragma once
// The gallery (--gallery): OUTDIR/index.html, a row a page of the list with its
// thumbnail, address, status, size, file and message, failed pages marked. It is
// plain HTML and CSS that opens from the folder in any browser, every text from the
// list, a page or a browser escaped, and it is rewritten whole (through SafeFile) as
// the batch goes, so that whatever stops the batch leaves a complete document.
// The thumbnails are made by the workers (ThumbnailWrap), from the picture's rows as
// they are written.
#include "batch/BatchInput.h"
#include "batch/Protocol.h"
#include "batch/GalleryFiles.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::batch {

// Text for HTML: &, <, >, " and ' as character references, control characters as
// \xHH (as the report shows them), every other byte as it is.
std::string HtmlEscape(std::string_view text);
// An address as a link's target: itself, escaped, when it is http:, https: or
// file:; empty for any other (javascript:, data:, none), which is shown, not linked.
std::string AddressHref(std::string_view url);
// A file of OUTDIR as a link from index.html: "./" and the name with every byte but
// letters, digits and "-._~" as %XX, so that no name reads as a scheme or a query.
std::string FileHref(std::string_view name);

struct GalleryRow {
    Page page;
    double seconds = 0;
    Outcome outcome;
};

// Where the batch is: going on, ended, or stopped by a signal.
struct GalleryState {
    bool ended = false;
    int signal = 0;
};

// The whole document, the rows in the order of their lines. screenRows: the rows of
// a page's first screen, of which the thumbnails are.
std::string GalleryHtml(const std::string& outDir, const std::vector<GalleryRow>& rows, int32_t screenRows,
                        GalleryState state);

class GalleryWriter : public QObject {
public:
    explicit GalleryWriter(std::string outDir);
    // Writes the gallery of no page yet; false, Error() saying why, when it cannot be.
    bool Start();
    // A page's row. The file is written at once, or a second after the last write at
    // the latest: a long batch does not rewrite it for every page.
    void Add(const Page& page, double seconds, const Outcome& outcome);
    // The last write, saying how the batch ended; false when it failed.
    bool Finish(int signal);
    // Why the last write failed; empty once one succeeds.
    const std::string& Error() const { return error_; }

private:
    bool Write(GalleryState state);

    std::string outDir_;
    std::string fileName_;
    int32_t screenRows_;
    std::multimap<int, std::string> rows_;  // each row's HTML by line; a line's rows in the order they came
    size_t failed_ = 0;
    QElapsedTimer written_;                 // since the last write
    QTimer later_;
    std::string error_;
};

}  // namespace tarvelo::batch
