/*
 * Names the gallery's files and finds clashes over them. ThumbnailName derives a thumbnail's name
 * from its picture's, TakeThumbnailName reserves it in the map of names and lines, and
 * GalleryClash compares the list and the report with what the gallery will write.
 */
#include "batch/GalleryFiles.h"

#include "common/DeviceScale.h"
#include "common/StartViewport.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace tarvelo::batch {

int32_t FirstScreenRows() { return int32_t(DevicePixels(StartViewport().height)); }

// Only the last extension goes: "a.b.png" gives "a.b.thumb.png". So "a.png" and "a.jpg" share one
// thumbnail name.
std::string ThumbnailName(const std::string& pictureFile) {
    const size_t dot = pictureFile.rfind('.');
    return (dot == std::string::npos ? pictureFile : pictureFile.substr(0, dot)) + ".thumb.png";
}

std::string TakeThumbnailName(std::map<std::string, int32_t>& taken, const std::string& pictureFile, int32_t line) {
    const std::string thumbnail = ThumbnailName(pictureFile);
    const auto [it, fresh] = taken.emplace(thumbnail, line);
    if (fresh)
        return {};
    // A line that fails gives up its picture's name for later lines. The iterator stays valid, as
    // the thumbnail's name never equals the picture's.
    taken.erase(pictureFile);
    return "its thumbnail " + thumbnail + " is line " + std::to_string(it->second) + "'s already";
}

std::string GalleryClash(const std::string& report, int listFd, const std::string& outDir) {
    namespace fs = std::filesystem;
    const std::string gallery = outDir + "/" + kGalleryName;
    struct stat galleryInfo {}, listInfo {};
    // Device and inode identify the file whatever path or redirection opened it.
    if (stat(gallery.c_str(), &galleryInfo) == 0 && fstat(listFd, &listInfo) == 0 &&
        galleryInfo.st_dev == listInfo.st_dev && galleryInfo.st_ino == listInfo.st_ino)
        return "the list is '" + gallery + "', which the gallery would replace";
    if (report.empty())
        return {};
    std::error_code error;
    const fs::path where = fs::weakly_canonical(fs::absolute(report, error), error);
    const fs::path folder = fs::weakly_canonical(fs::absolute(outDir, error), error);
    if (error || where.parent_path() != folder)
        return {};
    const std::string name = where.filename().string();
    if (name == kGalleryName)
        return "the report '" + report + "' is the gallery's " + kGalleryName;
    // Judged by the ending alone, without looking at the names in the list.
    if (name.ends_with(".thumb.png"))
        return "the report '" + report + "' may be the name of a thumbnail of this batch (OUTDIR's *.thumb.png)";
    return {};
}

}  // namespace tarvelo::batch
