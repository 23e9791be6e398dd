#pragma once
// How much of the page one capture draws, and the tile memory the browser needs
// for it.
#include "capture/Renderer.h"

#include <cstdint>
#include <vector>

namespace tarvelo::browser {

// Captures beyond about 100 million pixels come back blank below some row, with no
// error; bands of this many rows are exact at any size.
constexpr int kBandRows = 16384;
// A band's decoded pixels are held once more while they are copied; on a very wide
// page the band gets fewer rows, so that copy stays within 256 MB.
constexpr int64_t kBandPixels = int64_t(1) << 26;
// The page's tiles are drawn within a memory budget (512 MB by default), and a tile
// it has no room for is left out of the capture: white, with no error. While one
// band is drawn the tiles of the one before are still held, so a band of 4096 x
// 16384 lost rows. Room for four bands' tiles at 4 bytes a pixel; the budget is a
// ceiling, not memory taken.
constexpr int64_t kTileMemoryMb = 4 * kBandPixels * 4 / (1024 * 1024);

// The longest message a band of width x rows can come in. Its PNG holds a filter
// byte and at most 4 bytes a pixel a row; deflate stores bytes it cannot shrink, or
// spends at most 9 bits on one, so an eighth more covers its output and the
// headers of its blocks and of PNG's chunks. Base64 makes 4 characters of 3 bytes;
// 1 MB is for the reply around them. (A band of 800 x 16384 pixels of noise comes
// as 50 MB; this allows 76.)
int64_t BandMessageLimit(int width, int rows);

// The bands a page of width x height is drawn in, top to bottom: all of one height
// but the last, none for an empty page.
std::vector<capture::Band> PlanBands(int width, int height);

}  // namespace tarvelo::browser
