// The host's sound device as the card's output: the format it is set to,
// the errors of a machine without ALSA or without the device, and (through
// ALSA's null device, where the library is installed) the live path.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "harness.h"
#include "vpc/audio_device.h"
#include "vpc/audio_sink.h"
#include "vpc/machine.h"

namespace {

// Passes its values on unchecked, because the tests also need formats that must be refused, such
// as 24 bits or no channels.
vpc::AudioFormat Format(uint32_t rate, uint16_t channels, uint16_t bits) {
    vpc::AudioFormat f;
    f.rate = rate;
    f.channels = channels;
    f.bits = bits;
    return f;
}

// Counts line ends, not text: a last line without its newline adds nothing, so a result of 1 means
// exactly one terminated line.
size_t Lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace

// For an accepted format the frame size is channels times bytes per sample: 2 channels of 16 bits
// give 2 * 2 = 4 bytes. The refused rows each break one limit: sample width, channel count or
// rate.
TEST(AudioDevice, FormatMapping) {
    struct Case {
        vpc::AudioFormat in;
        bool ok;
        int pcmFormat;
        unsigned frameBytes;
    } cases[] = {
        {Format(44100, 2, 16), true, vpc::kPcmFormatS16Le, 4}, {Format(22050, 1, 16), true, vpc::kPcmFormatS16Le, 2},
        {Format(11025, 2, 8), true, vpc::kPcmFormatU8, 2},     {Format(5000, 1, 8), true, vpc::kPcmFormatU8, 1},
        {Format(44100, 2, 24), false, 0, 0},                   {Format(44100, 2, 4), false, 0, 0},
        {Format(44100, 0, 16), false, 0, 0},                   {Format(44100, 3, 16), false, 0, 0},
        {Format(0, 2, 16), false, 0, 0},                       {Format(400000, 2, 16), false, 0, 0},
    };
    for (auto& c : cases) {
        // A fresh result for each row, so that values left by the row before cannot satisfy the
        // checks.
        vpc::DeviceFormat d;
        std::string name = std::to_string(c.in.rate) + "/" + std::to_string(c.in.channels) + "/" + std::to_string(c.in.bits);
        ASSERT_EQ(vpc::DeviceFormatFor(c.in, d), c.ok) << name;
        // A refused row holds zeros as fillers, and the result is not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(d.pcmFormat, c.pcmFormat) << name;
        EXPECT_EQ(d.frameBytes, c.frameBytes) << name;
        EXPECT_EQ(d.rate, c.in.rate) << name;
        EXPECT_EQ(d.channels, c.in.channels) << name;
    }
}

TEST(AudioDevice, MissingLibraryDeviceOrBadSettingIsOneMachineErrorLine) {
    struct Case {
        harness::Env env;
        const char* message;
    } cases[] = {
        {{{"VPC_AUDIO", "device"}, {"VPC_AUDIO_LIBRARY", "/nonexistent/libasound.so.2"}},
         "vpc: VPC_AUDIO=device: cannot load the ALSA library /nonexistent/libasound.so.2"},
        // Without the library this is the error above, for the default name.
        {{{"VPC_AUDIO", "device:vpc-no-such-device"}}, "vpc: VPC_AUDIO=device: cannot "},
        {{{"VPC_AUDIO", "device:null,device"}}, "vpc: VPC_AUDIO: one sound device"},
        {{{"VPC_AUDIO", "speaker"}}, "vpc: VPC_AUDIO must be"},
        {{{"VPC_AUDIO", "device:null,wav:"}}, "vpc: VPC_AUDIO must be"},
    };
    for (auto& c : cases) {
        harness::Outcome o = harness::RunVessiko("2", c.env);
        EXPECT_EQ(o.exitCode, 2003) << c.message;
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test. The rest of the line may vary with the machine.
        EXPECT_EQ(o.errors.rfind(c.message, 0), 0u) << o.errors;
        EXPECT_EQ(Lines(o.errors), 1u) << o.errors;  // nothing of ALSA's own
        EXPECT_EQ(o.console, "") << "the program must not start";
    }
    // The table's prefix for this device stops at "cannot " because the next words depend on
    // whether the library loads. This run checks the rest of the message where it does load,
    // including the device name.
    harness::Outcome o = harness::RunVessiko("2", {{"VPC_AUDIO", "device:vpc-no-such-device"}});
    if (o.errors.find("cannot load") == std::string::npos)
        EXPECT_NE(o.errors.find("cannot open the sound device vpc-no-such-device"), std::string::npos) << o.errors;
}

namespace {

// ALSA's null device takes what it is given; it stands in for a card.
bool HaveAlsa(const harness::Outcome& o) { return o.errors.find("cannot load the ALSA library") == std::string::npos; }

}  // namespace

TEST(AudioDevice, PlaysWhatTheCardPlayedBesideTheWavFile) {
    std::string dir = harness::TempDir();
    harness::Outcome both = harness::RunVessiko("2", {{"VPC_AUDIO", "device:null,wav:" + dir + "/both.wav"}});
    // Must come before the exit code check: without the library the run ends with an error, which
    // would count as a failure instead of a skip.
    if (!HaveAlsa(both)) GTEST_SKIP() << "no ALSA library";
    ASSERT_EQ(both.exitCode, 0) << both.errors;
    harness::Outcome wav = harness::RunVessiko("2", {{"VPC_AUDIO", "wav:" + dir + "/wav.wav"}});
    ASSERT_EQ(wav.exitCode, 0) << wav.errors;
    long long bytes = harness::ReportNumber(both.report, "audio_bytes");
    // Guards the comparison below, which two counts of zero would also pass.
    EXPECT_GT(bytes, 1000000);
    EXPECT_EQ(harness::ReportNumber(both.report, "audio_device_bytes"), bytes);
    std::string a = harness::ReadFile(dir + "/both.wav"), b = harness::ReadFile(dir + "/wav.wav");
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(fixtures::SameAudio(a, b)) << "the device changed the WAV file";
}

// The first run ends with 3 + 9 + 10 + 1 + 64 = 87 bytes. The first two calls together make 12
// bytes, three whole 4-byte frames, so no part of a frame is pending when the format changes.
// Going to 22050 Hz mono and back gives two reopens; the first opening is not counted.
TEST(AudioDevice, FormatChangeReopensTheDeviceAndOddFormatsAreErrors) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            uint8_t bytes[64] = {};
            vpc::AudioSinkPlay(Format(44100, 2, 16), bytes, 3);  // less than a frame
            vpc::AudioSinkPlay(Format(44100, 2, 16), bytes, 9);
            vpc::AudioSinkPlay(Format(22050, 1, 8), bytes, 10);
            vpc::AudioSinkPlay(Format(22050, 1, 8), bytes, 1);
            vpc::AudioSinkPlay(Format(44100, 2, 16), bytes, 64);
        },
        {{"VPC_AUDIO", "device:null"}});
    if (!HaveAlsa(o)) GTEST_SKIP() << "no ALSA library";
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "audio_device_bytes"), 87);
    EXPECT_EQ(harness::ReportNumber(o.report, "audio_device_reopens"), 2);
    // Reached when the library loaded in the first run, so the error expected here comes from the
    // format.
    o = harness::RunOnMachine(
        [] {
            uint8_t bytes[4] = {};
            vpc::AudioSinkPlay(Format(44100, 2, 24), bytes, 4);
        },
        {{"VPC_AUDIO", "device:null"}});
    EXPECT_EQ(o.exitCode, 2003);
    // The exit code is the same as for a bad setting, so the text is what tells the cause apart.
    EXPECT_NE(o.errors.find("no sound device plays 24-bit 2-channel audio at 44100 Hz"), std::string::npos) << o.errors;
}
