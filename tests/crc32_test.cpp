// The machine's CRC-32 against the bit-at-a-time definition: every length
// up to a few folding steps, at every alignment, and continued across
// pieces of any size.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.h"
#include "vpc/crc32.h"

namespace {

using fixtures::BitwiseCrc32;

std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)(x >> 11);
    }
    return v;
}

}  // namespace

TEST(Crc32, MatchesTheDefinitionAtEveryLengthAndAlignment) {
    std::vector<uint8_t> data = Noise(1200);
    EXPECT_EQ(vpc::Crc32(0, data.data(), 0), 0u);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vpc::Crc32(0, check, sizeof check), 0xCBF43926u);
    for (size_t offset = 0; offset < 16; offset++)
        for (size_t n = 0; n + offset <= 1100 + 16; n++)
            ASSERT_EQ(vpc::Crc32(0, data.data() + offset, n), BitwiseCrc32(data.data() + offset, n)) << offset << " " << n;
    // All ones and all zeros stress the reduction's edges.
    for (uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> flat(257, fill);
        for (size_t n : {64, 65, 128, 200, 257}) EXPECT_EQ(vpc::Crc32(0, flat.data(), n), BitwiseCrc32(flat.data(), n)) << n;
    }
}

TEST(Crc32, ContinuesAcrossPieces) {
    std::vector<uint8_t> data = Noise(70000);
    uint32_t whole = BitwiseCrc32(data.data(), data.size());
    EXPECT_EQ(vpc::Crc32(0, data.data(), data.size()), whole);
    for (size_t piece : {1, 7, 63, 64, 100, 4096, 16385}) {
        uint32_t crc = 0;
        for (size_t at = 0; at < data.size(); at += piece)
            crc = vpc::Crc32(crc, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(crc, whole) << piece;
    }
}
