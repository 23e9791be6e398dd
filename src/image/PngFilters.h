#pragma once
// What PNG's row filters share between writing (image/Png) and reading the
// browser's screenshots (browser/Screenshot).
#include <cstdint>
#include <cstdlib>

namespace tarvelo::image {

// The Paeth predictor: of left, above and upper left, the one nearest to
// left + above - upper left.
inline uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace tarvelo::image
