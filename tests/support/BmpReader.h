#pragma once
// Reads the BMP files that tarvelo writes (32 bpp, bottom-up) and checks their
// header fields on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarvelo::test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Rgb& c) {
        return os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
    }
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 128, 0};
constexpr Rgb kBlue{0, 0, 255};

class BmpPicture {
public:
    int Width() const { return width_; }
    int Height() const { return height_; }
    // x, y from the top-left corner.
    Rgb At(int x, int y) const;

private:
    friend ::testing::AssertionResult LoadBmp(const std::string& path, BmpPicture& picture);
    int width_ = 0;
    int height_ = 0;
    std::string bytes_;
};

// Fails, saying which field is wrong, unless path is a whole 32-bpp BMP file.
::testing::AssertionResult LoadBmp(const std::string& path, BmpPicture& picture);

// A pixel a picture must have, and what it belongs to, for the failure message.
struct Probe {
    int x, y;
    Rgb colour;
    const char* what = "";
};

inline void ExpectPixels(const BmpPicture& picture, const std::vector<Probe>& probes) {
    for (const Probe& p : probes)
        EXPECT_EQ(picture.At(p.x, p.y), p.colour) << p.what << " at (" << p.x << "," << p.y << ")";
}

}  // namespace tarvelo::test
