// Audio files of cue sheets as rippers and users have them, made here with
// libsndfile: CD audio in any lossless form plays bit for bit; other rates,
// widths, channel counts and lossy formats play converted as a CD holds
// them, and one line says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <sndfile.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "vpc/audio_file.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

sf_count_t WriteFrames(SNDFILE* f, const std::vector<double>& s, sf_count_t n) { return sf_writef_double(f, s.data(), n); }
sf_count_t WriteFrames(SNDFILE* f, const std::vector<int16_t>& s, sf_count_t n) { return sf_writef_short(f, s.data(), n); }

// Writes frames of interleaved samples in a format: doubles at full scale
// 1.0, or shorts, which libsndfile writes unchanged.
template <typename Sample>
bool WriteAudio(const std::string& path, int format, int rate, int channels, const std::vector<Sample>& samples) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_count_t frames = (sf_count_t)(samples.size() / (size_t)channels);
    sf_count_t written = WriteFrames(f, samples, frames);
    sf_close(f);
    return written == frames;
}

// Random full-scale CD audio.
std::vector<int16_t> Noise(size_t frames, uint32_t seed) {
    std::vector<int16_t> s(frames * 2);
    for (auto& v : s) {
        seed = seed * 1103515245u + 12345u;
        v = (int16_t)(seed >> 8);
    }
    return s;
}

// A sine of a frequency and amplitude on each of the channels (the second
// channel a little apart in phase).
std::vector<double> Sine(double hz, double amplitude, int rate, int channels, size_t frames) {
    std::vector<double> s(frames * (size_t)channels);
    for (size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) s[i * (size_t)channels + (size_t)c] = amplitude * sin(2 * kPi * hz * (double)i / rate + c * 0.3);
    return s;
}

struct Opened {
    std::unique_ptr<vpc::AudioFile> file;
    std::string error;
    int fd = -1;
    ~Opened() {
        file.reset();
        if (fd >= 0) close(fd);
    }
};

void Open(const std::string& path, Opened& o) {
    o.fd = open(path.c_str(), O_RDONLY);
    o.file = vpc::AudioFile::Open(o.fd, "x", o.error);
}

std::vector<int16_t> ReadAll(vpc::AudioFile& f, uint64_t from = 0, uint64_t count = UINT64_MAX) {
    if (count == UINT64_MAX) count = f.Frames() - from;
    std::vector<int16_t> out((size_t)count * 2);
    std::string error;
    EXPECT_TRUE(f.Read(from, count, reinterpret_cast<uint8_t*>(out.data()), error)) << error;
    return out;
}

// A file that plays converted, read whole, after a check of what it is
// said to hold.
std::vector<int16_t> ReadConverted(const std::string& path, const std::string& description) {
    Opened o;
    Open(path, o);
    EXPECT_TRUE(o.file) << path << ": " << o.error;
    if (!o.file) return {};
    EXPECT_FALSE(o.file->Exact()) << path;
    EXPECT_EQ(o.file->Description(), description);
    return ReadAll(*o.file);
}

// The largest difference, in steps of 16 bits, between what played and a
// sine at 44.1 kHz (frames [skip, end - skip)), and its RMS; the right
// channel's phase as Sine gives it (0 for a mono file played on both).
void CompareWithSine(const std::vector<int16_t>& played, double hz, double amplitude, size_t skip, double& worst,
                     double& rms, double rightPhase = 0.3) {
    worst = 0;
    double sum = 0;
    size_t n = 0, frames = played.size() / 2;
    for (size_t i = skip; i + skip < frames; i++)
        for (int c = 0; c < 2; c++) {
            double want = amplitude * 32768 * sin(2 * kPi * hz * (double)i / 44100 + c * rightPhase);
            double d = fabs(played[2 * i + (size_t)c] - want);
            worst = std::max(worst, d);
            sum += d * d;
            n++;
        }
    rms = sqrt(sum / (double)n);
}

}  // namespace

TEST(AudioFiles, CdAudioPlaysBitForBitInEveryLosslessForm) {
    std::string dir = harness::TempDir();
    std::vector<int16_t> samples = Noise(30000, 5);
    struct Case {
        const char* name;
        int format;
        const char* description;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "44100 Hz 16-bit stereo WAVE"},
        {"x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, "44100 Hz 16-bit stereo WAVE"},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "44100 Hz 16-bit stereo AIFF"},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "44100 Hz 16-bit stereo FLAC"},
        {"a.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "44100 Hz 16-bit stereo Wave64"},
        {"a.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, "44100 Hz 16-bit ALAC stereo CAF"},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        ASSERT_TRUE(WriteAudio(path, c.format, 44100, 2, samples)) << c.name;
        Opened o;
        Open(path, o);
        ASSERT_TRUE(o.file) << c.name << ": " << o.error;
        EXPECT_TRUE(o.file->Exact()) << c.name;
        EXPECT_EQ(o.file->Description(), c.description);
        ASSERT_EQ(o.file->Frames(), 30000u) << c.name;
        EXPECT_TRUE(ReadAll(*o.file) == samples) << c.name;
        // Reads in any order, and past the end silence.
        std::vector<int16_t> middle = ReadAll(*o.file, 29000, 1500);
        EXPECT_TRUE(std::equal(middle.begin(), middle.begin() + 2000, samples.begin() + 58000)) << c.name;
        EXPECT_TRUE(std::all_of(middle.begin() + 2000, middle.end(), [](int16_t v) { return v == 0; })) << c.name;
        std::vector<int16_t> start = ReadAll(*o.file, 17, 100);
        EXPECT_TRUE(std::equal(start.begin(), start.end(), samples.begin() + 34)) << c.name;
    }
}

// Integer formats of 16 bits or fewer at 44.1 kHz convert exactly; deeper
// ones round to 16 bits with dither of about one step, unbiased.
TEST(AudioFiles, OtherWidthsAndChannelCountsConvertAsACdHoldsThem) {
    std::string dir = harness::TempDir();
    const size_t frames = 20000;
    // 8-bit: each sample is a 16-bit one with its low byte zero.
    std::vector<uint8_t> eight(frames * 2);
    for (size_t i = 0; i < eight.size(); i++) eight[i] = (uint8_t)(i * 37);
    SF_INFO info = {0, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0, 0};
    SNDFILE* raw = sf_open((dir + "/8.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(sf_write_raw(raw, eight.data(), (sf_count_t)eight.size()), (sf_count_t)eight.size());
    sf_close(raw);
    std::vector<int16_t> got = ReadConverted(dir + "/8.wav", "44100 Hz 8-bit stereo WAVE");
    ASSERT_EQ(got.size(), eight.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], (int16_t)((eight[i] - 128) * 256)) << i;
    // Mono: the same samples on both sides.
    std::vector<int16_t> noise = Noise(frames, 9);
    std::vector<int16_t> mono(frames);
    for (size_t i = 0; i < frames; i++) mono[i] = noise[2 * i];
    ASSERT_TRUE(WriteAudio(dir + "/mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, mono));
    got = ReadConverted(dir + "/mono.flac", "44100 Hz 16-bit mono FLAC");
    ASSERT_EQ(got.size(), frames * 2);
    for (size_t i = 0; i < frames; i++) {
        ASSERT_EQ(got[2 * i], noise[2 * i]) << i;
        ASSERT_EQ(got[2 * i + 1], noise[2 * i]) << i;
    }
    // 24-bit and float: within a step of the exact value, errors unbiased and
    // not all rounding (dither).
    std::vector<double> deep(frames * 2);
    uint32_t seed = 3;
    for (auto& v : deep) {
        seed = seed * 1103515245u + 12345u;
        v = (double)((int32_t)(seed & 0xFFFFFF00u) >> 8) / 8388608.0 * 0.9;
    }
    struct Deep {
        int format;
        const char* description;
    } deepCases[] = {{SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "44100 Hz 24-bit stereo FLAC"},
                     {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "44100 Hz 32-bit float stereo WAVE"}};
    for (const Deep& c : deepCases) {
        int format = c.format;
        ASSERT_TRUE(WriteAudio(dir + "/deep", format, 44100, 2, deep));
        got = ReadConverted(dir + "/deep", c.description);
        ASSERT_EQ(got.size(), deep.size());
        double sum = 0, worst = 0;
        size_t unrounded = 0;
        for (size_t i = 0; i < got.size(); i++) {
            double exact = deep[i] * 32768, d = got[i] - exact;
            sum += d, worst = std::max(worst, fabs(d));
            if (got[i] != (int16_t)lrint(exact)) unrounded++;
        }
        EXPECT_LT(worst, 1.5) << std::hex << format;
        EXPECT_LT(fabs(sum / (double)got.size()), 0.02) << std::hex << format;
        EXPECT_GT(unrounded, got.size() / 10) << "no dither: " << std::hex << format;
    }
    // Six channels (5.1): the front pair to its sides, the centre and the
    // rear ones to both, the effects channel left out, scaled to never clip.
    std::vector<double> six(frames * 6, 0.0);
    for (size_t i = 0; i < frames; i++) {
        six[i * 6 + 0] = 0.5;   // front left
        six[i * 6 + 2] = 0.25;  // centre
        six[i * 6 + 3] = 0.9;   // effects
    }
    ASSERT_TRUE(WriteAudio(dir + "/six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 6, six));
    got = ReadConverted(dir + "/six.wav", "44100 Hz 16-bit 6-channel WAVE");
    ASSERT_EQ(got.size(), frames * 2);
    // Left: FL + 0.707 C + 0.707 RL = 2.414 at most, so each weight / 2.414.
    double scale = 1 / (1 + 2 * 0.70710678);
    EXPECT_NEAR(got[2 * 100], (0.5 + 0.70710678 * 0.25) * scale * 32768, 1.5);
    EXPECT_NEAR(got[2 * 100 + 1], 0.70710678 * 0.25 * scale * 32768, 1.5);
}

// Other rates go through a band-limited filter to 44.1 kHz: a tone in the
// band comes out as the same tone, at the same time (no delay), one above
// 22.05 kHz does not come out at all.
TEST(AudioFiles, OtherRatesAreResampledWithABandLimitedFilter) {
    std::string dir = harness::TempDir();
    // worst: the largest error allowed, in steps; up to 15 kHz a step or two
    // of dither and rounding, near the band's edge the filter's ripple of
    // at most 0.01 dB (0.12 %, 19 steps of a tone at half scale).
    struct Case {
        int rate, format, channels;
        double hz;
        bool inBand;
        double worst;
        const char* description;
    } cases[] = {
        {48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 997, true, 3, "48000 Hz 24-bit stereo FLAC"},
        {48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 15000, true, 3, "48000 Hz 24-bit stereo WAVE"},
        {96000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 19000, true, 21, "96000 Hz 32-bit float stereo WAVE"},
        {22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 440, true, 3, "22050 Hz 16-bit stereo WAVE"},
        {8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1000, true, 3, "8000 Hz 16-bit mono WAVE"},
        {96000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 30000, false, 0, "96000 Hz 24-bit stereo FLAC"},
        {48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 23000, false, 0, "48000 Hz 24-bit stereo WAVE"},
    };
    for (const Case& c : cases) {
        size_t frames = (size_t)c.rate;  // a second
        std::string path = dir + "/tone";
        ASSERT_TRUE(WriteAudio(path, c.format, c.rate, c.channels, Sine(c.hz, 0.5, c.rate, c.channels, frames)));
        Opened o;
        Open(path, o);
        ASSERT_TRUE(o.file) << c.description << ": " << o.error;
        EXPECT_EQ(o.file->Description(), c.description);
        EXPECT_EQ(o.file->Frames(), 44100u) << c.description;
        std::vector<int16_t> got = ReadAll(*o.file);
        double worst, rms;
        if (c.inBand) {
            // The ends, where the tone starts and stops at once, ring.
            CompareWithSine(got, c.hz, 0.5, 2000, worst, rms, c.channels == 1 ? 0 : 0.3);
            EXPECT_LT(worst, c.worst) << c.description;
            EXPECT_LT(rms, c.worst / 2) << c.description;
        } else {
            CompareWithSine(got, 0, 0, 2000, worst, rms);
            EXPECT_LT(rms, 1.0) << c.description << ": the tone came through";
        }
    }
}

// Lossy files play decoded, without the encoder's delay (gapless): the tone
// comes out where it was, as close as the codec keeps it.
TEST(AudioFiles, LossyFilesPlayDecodedInTime) {
    std::string dir = harness::TempDir();
    struct Case {
        const char* name;
        int format, rate;  // Opus has no 44.1 kHz of its own
        const char* description;
        double rmsLimit;
    } cases[] = {
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, "44100 Hz stereo Vorbis", 300},
        {"a.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "48000 Hz stereo Opus", 300},
        {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, "44100 Hz stereo MP3", 300},
    };
    for (const Case& c : cases) {
        std::string path = dir + "/" + c.name;
        if (!WriteAudio(path, c.format, c.rate, 2, Sine(1000, 0.5, c.rate, 2, (size_t)c.rate * 2))) {
            ADD_FAILURE() << "libsndfile cannot write " << c.name;
            continue;
        }
        Opened o;
        Open(path, o);
        ASSERT_TRUE(o.file) << c.name << ": " << o.error;
        EXPECT_FALSE(o.file->Exact());
        EXPECT_EQ(o.file->Description(), c.description);
        EXPECT_EQ(o.file->Frames(), 88200u) << c.name;
        double worst, rms;
        CompareWithSine(ReadAll(*o.file), 1000, 0.5, 4000, worst, rms);
        // A step is 1 and the tone's amplitude 16384: the codecs keep it to
        // about -40 dB; a frame late would be about 2000.
        EXPECT_LT(rms, c.rmsLimit) << c.name;
    }
}

// A file cut short (a download broken off) keeps the length its header
// gives: what is there plays, the rest is silence, and nothing fails.
TEST(AudioFiles, AFileCutShortPlaysSilenceForTheRest) {
    std::string dir = harness::TempDir();
    for (int format : {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}) {
        std::string path = dir + "/cut.flac";
        ASSERT_TRUE(WriteAudio(path, format, 44100, 2, Sine(440, 0.5, 44100, 2, 44100)));
        std::string whole = harness::ReadFile(path);
        fixtures::WriteFile(path, whole.substr(0, whole.size() / 2));
        Opened o;
        Open(path, o);
        ASSERT_TRUE(o.file) << o.error;
        ASSERT_EQ(o.file->Frames(), 44100u) << std::hex << format;
        std::vector<int16_t> got = ReadAll(*o.file);
        auto loud = [](int16_t v) { return v > 1000 || v < -1000; };
        EXPECT_TRUE(std::any_of(got.begin(), got.begin() + 20000, loud)) << std::hex << format;
        EXPECT_FALSE(std::any_of(got.end() - 20000, got.end(), loud)) << std::hex << format;
    }
}
