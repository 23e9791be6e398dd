/*
 * Splits a page into capture bands and bounds one band's reply size, by arithmetic alone.
 */
#include "browser/Bands.h"

#include <algorithm>

namespace tarvelo::browser {

std::vector<capture::Band> PlanBands(int width, int height) {
    // Width 8192 gives 2^26 / 8192 = 8192 rows; width 0 divides by 1.
    const int rows = int(std::clamp<int64_t>(kBandPixels / std::max(width, 1), 1, kBandRows));
    std::vector<capture::Band> bands;
    // The last step is only the remainder, so top ends exactly at height and cannot overflow.
    for (int top = 0; top < height; top += std::min(rows, height - top))
        bands.push_back({top, std::min(rows, height - top)});
    return bands;
}

int64_t BandMessageLimit(int width, int rows) {
    const int64_t png = int64_t(rows) * (1 + 4 * int64_t(width));
    return (png + png / 8) / 3 * 4 + 4 + (int64_t(1) << 20);
}

}  // namespace tarvelo::browser
