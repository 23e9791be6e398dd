#pragma once
// The files the gallery (--gallery) adds to OUTDIR, index.html and a thumbnail
// beside each picture, and the names they may not take from others.
#include <cstdint>
#include <map>
#include <string>

namespace tarvelo::batch {

inline constexpr char kGalleryName[] = "index.html";

// The rows of a page's first screen, of which the thumbnail is: the start viewport's
// height at the scale the pictures are drawn at.
int32_t FirstScreenRows();

// A picture's thumbnail, beside it: N.bmp's is N.thumb.png.
std::string ThumbnailName(const std::string& pictureFile);
// Takes the thumbnail's name of a page's picture file for its line: empty when it
// was free, else why the page cannot be had (and its file is given back).
std::string TakeThumbnailName(std::map<std::string, int32_t>& taken, const std::string& pictureFile, int32_t line);

// Why the gallery may not go into OUTDIR: the report or the list would be one of its
// files (index.html, a thumbnail); empty when it may.
std::string GalleryClash(const std::string& report, int listFd, const std::string& outDir);

}  // namespace tarvelo::batch
