// The audio comparison every whole-program test relies on: what it says
// when the audio differs is where to start looking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

TEST(SameAudio, NamesTheFirstDifferingByteItsSectorAndTrack) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 3}, {false, 4}});
    std::vector<uint8_t> played = disc.Tracks(1, 2);
    EXPECT_TRUE(fixtures::SameAudio(played, disc, 1, 2));
    played[4 * 2352 + 10] ^= 0x5A;
    std::string m = fixtures::SameAudio(played, disc, 1, 2).message();
    EXPECT_NE(m.find("differ from byte 9418 (sector 4 + 10)"), std::string::npos) << m;
    EXPECT_NE(m.find("on the disc sector 4, track 2 + 1 sectors"), std::string::npos) << m;
    // the same audio compared against track 2 alone: its sector 1
    std::vector<uint8_t> second(played.begin() + 3 * 2352, played.end());
    m = fixtures::SameAudio(second, disc, 2, 2).message();
    EXPECT_NE(m.find("(sector 1 + 10)"), std::string::npos) << m;
    EXPECT_NE(m.find("track 2 + 1 sectors"), std::string::npos) << m;
    // a stream cut short
    played.resize(100);
    m = fixtures::SameAudio(played, disc, 1, 2).message();
    EXPECT_NE(m.find("100 bytes played, 16464 expected; the first 100 are the same"), std::string::npos) << m;
    // a stretch that starts past the end of what played
    EXPECT_FALSE(fixtures::SameAudioAt(played, 200, disc.image.data(), 4));
    EXPECT_TRUE(fixtures::SameAudioAt(played, 4, disc.image.data() + 4, 96));
}
