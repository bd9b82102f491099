// The stream description and its check.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "harness.h"
#include "src/soundblaster/wavheader.h"

namespace {

// Fills the global WavHeader for 1000000 data bytes, lets a case overwrite fields, then runs
// CheckWavHeader, whose return value comes back in notes and whose printed text in dosOut. The
// fill must come first, or it would undo the case's change. The change travels in a static because
// the lambda captures nothing, so calls to Check must not overlap.
harness::Outcome Check(void (*spoil)()) {
    static void (*current)();
    current = spoil;
    return harness::RunOnMachine([] {
        FillCdWavHeader(1000000);
        if (current) current();
        harness::Note(std::to_string(CheckWavHeader()));
    });
}

}  // namespace

TEST(WavHeader, TheCdHeaderPassesAndPrintsItsTable) {
    harness::Outcome o = Check(nullptr);
    EXPECT_EQ(o.notes, "0");
    // The derived columns follow from the others: BlkAlign is 2 channels * 16 bits / 8 = 4, and
    // Bytes/s is 44100 * 4 = 176400.
    const char* expected =
        "\r\n--------------------------- .WAV Header ---------------------------\r\n"
        "FmtTag Chan  Samples/s    Bytes/s BlkAlign BitsPerSample DataLength\r\n"
        "     1    2      44100     176400        4            16    1000000\r\n";
    EXPECT_EQ(o.dosOut, expected);
    harness::Outcome fields = harness::RunOnMachine([] {
        FillCdWavHeader(1000000);
        // The explicit length 4 keeps the copy from relying on a terminator after the id.
        harness::Note(std::to_string(WavHeader.RiffSize) + " " + std::to_string(WavHeader.DataLength) + " " +
                      std::string(WavHeader.FmtId, 4));
    });
    // RiffSize is 1000000 + 36: the 44-byte header less the 8 bytes of the RIFF id and the size
    // itself.
    EXPECT_EQ(fields.notes, "1000036 1000000 fmt ");
}

TEST(WavHeader, EachCheckHasItsLine) {
    struct Case {
        void (*spoil)();
        const char* line;
    } cases[] = {
        {[] { WavHeader.RiffId[0] = 'r'; }, "File is not a valid .WAV file -> no \"RIFF\" signature"},
        {[] { WavHeader.WaveId[3] = 'X'; }, "File is not a valid .WAV file -> no \"WAVE\" signature"},
        {[] { WavHeader.FmtId[3] = 0; }, "File is not a valid .WAV file -> no \"fmt \" signature"},
        {[] { WavHeader.Channels = 0; }, "Unknown number of channels -> 0"},
        {[] {
             // Two bad fields but one expected line: the channel check comes before the bits check
             // and ends the run.
             WavHeader.Channels = 3;
             WavHeader.BitsPerSample = 12;
         },
         "Unknown number of channels -> 3"},
        {[] { WavHeader.SamplesPerSec = 0; }, "Invalid samples per second value -> 0"},
        {[] { WavHeader.BitsPerSample = 12; }, "Invalid bits per sample value -> 12"},
        {[] { memcpy(WavHeader.DataId, "DATA", 4); }, "File is not a valid .WAV file -> no \"data\" signature"},
    };
    for (auto& c : cases) {
        harness::Outcome o = Check(c.spoil);
        EXPECT_EQ(o.notes, "1") << c.line;
        // Comparing the whole output also proves that a rejected header prints no table.
        EXPECT_EQ(o.dosOut, std::string(c.line) + "\r\n");
    }
}

TEST(WavHeader, UncheckedFieldsPassAndAreShown) {
    harness::Outcome o = Check([] {
        WavHeader.FormatTag = 3;
        WavHeader.Channels = 1;
        WavHeader.BitsPerSample = 8;
    });
    EXPECT_EQ(o.notes, "0");
    // Mono 8-bit would give 44100 bytes/s and an alignment of 1; the stale 176400 and 4 show that
    // the fields are not checked against each other.
    EXPECT_NE(o.dosOut.find("     3    1      44100     176400        4             8    1000000\r\n"),
              std::string::npos)
        << o.dosOut;
}
