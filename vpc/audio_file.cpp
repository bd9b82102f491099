#include "audio_file.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <vector>

#include "host_library.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr uint32_t kCdRate = 44100;
// Sample rates a file may have: below 8 kHz or above 768 kHz is no audio
// a player meets, and a tiny rate would make a few bytes into hours.
constexpr int kLowestRate = 8000, kHighestRate = 768000;
// At most a disc's length of it (99:59:74 of 44.1 kHz frames).
constexpr uint64_t kMaxFrames = (uint64_t)(100 * 60 * 75 - 1) * 588;

// libsndfile and libsoxr are loaded when a cue sheet's audio file first
// needs them (a disc of raw images never does); a host without them cannot
// play such a file, which is a fault of the machine, not of the disc.
struct Sndfile {
    decltype(&::sf_open_fd) open_fd = nullptr;
    decltype(&::sf_close) close = nullptr;
    decltype(&::sf_strerror) strerror = nullptr;
    decltype(&::sf_command) command = nullptr;
    decltype(&::sf_seek) seek = nullptr;
    decltype(&::sf_readf_short) readf_short = nullptr;
    decltype(&::sf_readf_float) readf_float = nullptr;
    HostLibrary library;
} sndfile;

struct Soxr {
    decltype(&::soxr_io_spec) io_spec = nullptr;
    decltype(&::soxr_quality_spec) quality_spec = nullptr;
    decltype(&::soxr_runtime_spec) runtime_spec = nullptr;
    decltype(&::soxr_create) create = nullptr;
    decltype(&::soxr_process) process = nullptr;
    decltype(&::soxr_delete) delete_ = nullptr;
    HostLibrary library;
} soxr;

void LoadSndfile() {
    const LibraryEntry entries[] = {
        Entry(sndfile.open_fd, "sf_open_fd"),         Entry(sndfile.close, "sf_close"),
        Entry(sndfile.strerror, "sf_strerror"),       Entry(sndfile.command, "sf_command"),
        Entry(sndfile.seek, "sf_seek"),               Entry(sndfile.readf_short, "sf_readf_short"),
        Entry(sndfile.readf_float, "sf_readf_float"),
    };
    std::string why;
    if (!LoadHostLibrary(sndfile.library, "the audio file library", "libsndfile.so.1", entries, why)) MachineError(why);
}

void LoadSoxr() {
    const LibraryEntry entries[] = {
        Entry(soxr.io_spec, "soxr_io_spec"), Entry(soxr.quality_spec, "soxr_quality_spec"),
        Entry(soxr.runtime_spec, "soxr_runtime_spec"), Entry(soxr.create, "soxr_create"),
        Entry(soxr.process, "soxr_process"), Entry(soxr.delete_, "soxr_delete"),
    };
    std::string why;
    if (!LoadHostLibrary(soxr.library, "the resampling library", "libsoxr.so.0", entries, why)) MachineError(why);
}

struct Subtype {
    int format;
    const char* name;
    bool deep;  // carries more than 16 bits: rounding to 16 takes dither
};
const Subtype kSubtypes[] = {
    {SF_FORMAT_PCM_S8, "8-bit", false},       {SF_FORMAT_PCM_U8, "8-bit", false},
    {SF_FORMAT_PCM_16, "16-bit", false},      {SF_FORMAT_PCM_24, "24-bit", true},
    {SF_FORMAT_PCM_32, "32-bit", true},       {SF_FORMAT_FLOAT, "32-bit float", true},
    {SF_FORMAT_DOUBLE, "64-bit float", true}, {SF_FORMAT_ULAW, "mu-law", false},
    {SF_FORMAT_ALAW, "A-law", false},         {SF_FORMAT_IMA_ADPCM, "IMA ADPCM", false},
    {SF_FORMAT_MS_ADPCM, "MS ADPCM", false},  {SF_FORMAT_GSM610, "GSM 6.10", false},
    {SF_FORMAT_DWVW_12, "12-bit DWVW", false}, {SF_FORMAT_DWVW_16, "16-bit DWVW", false},
    {SF_FORMAT_DWVW_24, "24-bit DWVW", true}, {SF_FORMAT_DPCM_8, "8-bit DPCM", false},
    {SF_FORMAT_DPCM_16, "16-bit DPCM", false}, {SF_FORMAT_ALAC_16, "16-bit ALAC", false},
    {SF_FORMAT_ALAC_20, "20-bit ALAC", true}, {SF_FORMAT_ALAC_24, "24-bit ALAC", true},
    {SF_FORMAT_ALAC_32, "32-bit ALAC", true}, {SF_FORMAT_VORBIS, "Vorbis", true},
    {SF_FORMAT_OPUS, "Opus", true},           {SF_FORMAT_MPEG_LAYER_I, "MP1", true},
    {SF_FORMAT_MPEG_LAYER_II, "MP2", true},   {SF_FORMAT_MPEG_LAYER_III, "MP3", true},
};

struct Container {
    int format;
    const char* name;
};
const Container kContainers[] = {
    {SF_FORMAT_WAV, "WAVE"}, {SF_FORMAT_WAVEX, "WAVE"}, {SF_FORMAT_RF64, "RF64"}, {SF_FORMAT_W64, "Wave64"},
    {SF_FORMAT_AIFF, "AIFF"}, {SF_FORMAT_CAF, "CAF"},   {SF_FORMAT_FLAC, "FLAC"}, {SF_FORMAT_OGG, "Ogg"},
    {SF_FORMAT_MPEG, "MPEG"}, {SF_FORMAT_AU, "AU"},     {SF_FORMAT_RAW, "raw"},
};

std::string Describe(const SF_INFO& info) {
    int sub = info.format & SF_FORMAT_SUBMASK, major = info.format & SF_FORMAT_TYPEMASK;
    const char* subName = nullptr;
    for (const Subtype& s : kSubtypes)
        if (s.format == sub) subName = s.name;
    const char* container = nullptr;
    for (const Container& c : kContainers)
        if (c.format == major) container = c.name;
    std::string channels = info.channels == 1 ? "mono" : info.channels == 2 ? "stereo"
                                                                            : std::to_string(info.channels) + "-channel";
    std::string rate = std::to_string(info.samplerate) + " Hz ";
    bool codec = sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || major == SF_FORMAT_MPEG;
    if (codec && subName) return rate + channels + " " + subName;  // "44100 Hz stereo MP3"
    char unknown[32];
    snprintf(unknown, sizeof unknown, "format %04Xh", (unsigned)sub);
    return rate + (subName ? subName : unknown) + " " + channels + " " + (container ? container : "audio");
}

bool Deep(int format) {
    for (const Subtype& s : kSubtypes)
        if (s.format == (format & SF_FORMAT_SUBMASK)) return s.deep;
    return true;  // one not named: take it as carrying more
}

// The left and right weights of a channel in a mix to stereo.
void Weights(int position, float& left, float& right) {
    const float kHalfPower = 0.70710678f;
    left = right = 0;
    switch (position) {
        case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
            left = 1;
            break;
        case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
            right = 1;
            break;
        case SF_CHANNEL_MAP_REAR_LEFT: case SF_CHANNEL_MAP_SIDE_LEFT: case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
        case SF_CHANNEL_MAP_TOP_REAR_LEFT:
            left = kHalfPower;
            break;
        case SF_CHANNEL_MAP_REAR_RIGHT: case SF_CHANNEL_MAP_SIDE_RIGHT: case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
            right = kHalfPower;
            break;
        case SF_CHANNEL_MAP_LFE:
            break;  // a CD's stereo mix leaves the effects channel out
        default:  // mono, centre channels, or a position not told
            left = right = kHalfPower;
            break;
    }
}

// The WAVE order of channels where the file does not tell them.
std::vector<int> DefaultPositions(int channels) {
    static const int kOrder[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                                 SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT,
                                 SF_CHANNEL_MAP_SIDE_LEFT,  SF_CHANNEL_MAP_SIDE_RIGHT};
    std::vector<int> positions((size_t)channels, SF_CHANNEL_MAP_INVALID);
    if (channels == 4) return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                               SF_CHANNEL_MAP_REAR_RIGHT};
    if (channels == 5) return {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                               SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    for (int i = 0; i < channels && i < 8; i++) positions[(size_t)i] = kOrder[i];
    return positions;
}

// A file of CD audio itself: read as it is, seeking only where a read does
// not follow the one before.
class ExactFile : public AudioFile {
public:
    ExactFile(SNDFILE* f, const SF_INFO& info) : file_(f) {
        frames_ = (uint64_t)info.frames;
        exact_ = true;
        description_ = Describe(info);
    }
    ~ExactFile() override { sndfile.close(file_); }

    // What cannot be decoded (a file cut short, a broken frame) plays as
    // silence, as a player goes on past it.
    bool Read(uint64_t first, uint64_t count, uint8_t* out, std::string&) override {
        memset(out, 0, (size_t)count * 4);
        if (first >= frames_) return true;
        if (count > frames_ - first) count = frames_ - first;
        if (!Position(first)) return true;
        // The host's shorts are the disc's little-endian samples.
        static_assert(sizeof(short) == 2, "16-bit samples");
        buffer_.resize((size_t)count * 2);
        sf_count_t got = sndfile.readf_short(file_, buffer_.data(), (sf_count_t)count);
        if (got > 0) memcpy(out, buffer_.data(), (size_t)got * 4);
        // A file shorter than its header says plays silence for the rest.
        at_ = first + (uint64_t)(got > 0 ? got : 0);
        if (got < (sf_count_t)count) at_ = UINT64_MAX;
        return true;
    }

private:
    // Brings the file to a frame: a seek, or where the file cannot seek
    // there (a broken seek table or frame), decoding on to it from where it
    // is, or from its start.
    bool Position(uint64_t first) {
        if (first == at_) return true;
        if (sndfile.seek(file_, (sf_count_t)first, SEEK_SET) == (sf_count_t)first) {
            at_ = first;
            return true;
        }
        if (at_ > first) {
            if (sndfile.seek(file_, 0, SEEK_SET) != 0) return false;
            at_ = 0;
        }
        while (at_ < first) {
            buffer_.resize(4096 * 2);
            sf_count_t got = sndfile.readf_short(file_, buffer_.data(), (sf_count_t)std::min<uint64_t>(4096, first - at_));
            if (got <= 0) {
                at_ = UINT64_MAX;
                return false;
            }
            at_ += (uint64_t)got;
        }
        return true;
    }

    SNDFILE* file_;
    uint64_t at_ = 0;  // the frame the file is at (UINT64_MAX: lost)
    std::vector<short> buffer_;
};

// Any other file: decoded, mixed, resampled and rounded from its start on,
// as far as the reads have reached, into a temporary file that then serves
// every read (the conversion runs once, in order, so it does not depend on
// the order of the reads).
class ConvertedFile : public AudioFile {
public:
    ~ConvertedFile() override {
        if (file_) sndfile.close(file_);
        if (resampler_) soxr.delete_(resampler_);
        if (cache_ >= 0) close(cache_);
    }

    bool Start(SNDFILE* f, const SF_INFO& info, std::string& error) {
        file_ = f;
        channels_ = info.channels;
        rate_ = info.samplerate;
        left_.resize((size_t)channels_);
        right_.resize((size_t)channels_);
        std::vector<int> positions((size_t)channels_);
        if (channels_ > 2 && !sndfile.command(f, SFC_GET_CHANNEL_MAP_INFO, positions.data(), (int)(positions.size() * sizeof(int))))
            positions = DefaultPositions(channels_);
        if (channels_ <= 2) {
            // mono to both sides at full level, as a CD holds a mono recording
            left_[0] = 1, right_[channels_ - 1] = 1;
            if (channels_ == 1) right_[0] = 1;
        } else {
            float sumLeft = 0, sumRight = 0;
            for (int c = 0; c < channels_; c++) {
                Weights(positions[(size_t)c], left_[(size_t)c], right_[(size_t)c]);
                sumLeft += left_[(size_t)c], sumRight += right_[(size_t)c];
            }
            // No sum of the channels at full level can clip.
            float scale = 1 / std::max({sumLeft, sumRight, 1.0f});
            for (int c = 0; c < channels_; c++) left_[(size_t)c] *= scale, right_[(size_t)c] *= scale;
        }
        dither_ = Deep(info.format) || channels_ > 2 || rate_ != (int)kCdRate;
        frames_ = ((uint64_t)info.frames * kCdRate + (uint64_t)rate_ / 2) / (uint64_t)rate_;
        exact_ = false;
        description_ = Describe(info);
        sndfile.command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        if (rate_ != (int)kCdRate) {
            LoadSoxr();
            soxr_error_t e = nullptr;
            soxr_io_spec_t io = soxr.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            soxr_quality_spec_t quality = soxr.quality_spec(SOXR_VHQ, 0);  // linear phase
            soxr_runtime_spec_t runtime = soxr.runtime_spec(1);
            resampler_ = soxr.create(rate_, kCdRate, 2, &e, &io, &quality, &runtime);
            if (!resampler_) {
                error = std::string("cannot resample it (") + soxr_strerror(e) + ")";
                return false;
            }
        }
        const char* dir = getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/vessiko-audio-XXXXXX";
        cache_ = mkostemp(&pattern[0], O_CLOEXEC);
        if (cache_ < 0) {
            error = "cannot make a temporary file for its converted audio in " + pattern.substr(0, pattern.rfind('/')) +
                    " (" + strerror(errno) + ")";
            return false;
        }
        unlink(pattern.c_str());  // gone with the machine, whatever way it ends
        return true;
    }

    bool Read(uint64_t first, uint64_t count, uint8_t* out, std::string& error) override {
        memset(out, 0, (size_t)count * 4);
        if (first >= frames_) return true;
        if (count > frames_ - first) count = frames_ - first;
        while (converted_ < first + count && !drained_)
            if (!ConvertMore(error)) return false;
        // A stream shorter than its header says is silence to its length.
        if (first >= converted_) return true;
        if (count > converted_ - first) count = converted_ - first;
        size_t bytes = (size_t)count * 4;
        ssize_t got = pread(cache_, out, bytes, (off_t)(first * 4));
        if (got != (ssize_t)bytes) {
            error = "its converted audio became unreadable (" + std::string(got < 0 ? strerror(errno) : "short read") + ")";
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kBlock = 4096;  // input frames a step

    // Converts the next block of the file, or ends the stream.
    bool ConvertMore(std::string& error) {
        std::vector<float> stereo;
        if (!ended_) {
            std::vector<float> in(kBlock * (size_t)channels_);
            sf_count_t got = sndfile.readf_float(file_, in.data(), (sf_count_t)kBlock);
            if (got < 0) got = 0;
            stereo.resize((size_t)got * 2);
            for (size_t i = 0; i < (size_t)got; i++) {
                float l = 0, r = 0;
                for (int c = 0; c < channels_; c++) {
                    float v = in[i * (size_t)channels_ + (size_t)c];
                    l += v * left_[(size_t)c], r += v * right_[(size_t)c];
                }
                stereo[2 * i] = l, stereo[2 * i + 1] = r;
            }
            if (got == 0) ended_ = true;  // the file's end, or as far as it could be decoded
        }
        std::vector<float> out;
        if (resampler_) {
            // The whole block goes in; at the end, what the filter still
            // holds comes out.
            size_t inFrames = stereo.size() / 2, taken = 0;
            std::vector<float> piece((kBlock * kCdRate / kLowestRate + 256) * 2);
            for (;;) {
                size_t used = 0, made = 0;
                soxr_error_t e = soxr.process(resampler_, ended_ ? nullptr : stereo.data() + taken * 2, inFrames - taken,
                                              &used, piece.data(), piece.size() / 2, &made);
                if (e) {
                    error = std::string("cannot resample it (") + soxr_strerror(e) + ")";
                    return false;
                }
                out.insert(out.end(), piece.begin(), piece.begin() + (long)made * 2);
                taken += used;
                if (ended_ ? made == 0 : (taken >= inFrames || (used == 0 && made == 0))) break;
            }
            if (ended_) drained_ = true;
        } else {
            out.swap(stereo);
            if (ended_) drained_ = true;
        }
        std::vector<int16_t> pcm(out.size());
        for (size_t i = 0; i < out.size(); i++) pcm[i] = Round(out[i]);
        uint64_t frames = std::min<uint64_t>(pcm.size() / 2, frames_ - converted_);
        if (frames && pwrite(cache_, pcm.data(), (size_t)frames * 4, (off_t)(converted_ * 4)) != (ssize_t)(frames * 4)) {
            error = "cannot write its converted audio to a temporary file (" + std::string(strerror(errno)) + ")";
            return false;
        }
        converted_ += frames;
        return true;
    }

    // To 16 bits: with triangular dither of one step where the stream has
    // more than 16 bits, else exactly (an 8-bit or 16-bit sample is on the grid).
    int16_t Round(float x) {
        double v = (double)x * 32768.0;
        if (dither_) v += Uniform() - Uniform();
        double r = floor(v + 0.5);
        return (int16_t)(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
    }
    // A fixed sequence (xorshift64*), so that a file always converts alike.
    double Uniform() {
        seed_ ^= seed_ >> 12, seed_ ^= seed_ << 25, seed_ ^= seed_ >> 27;
        return (double)((seed_ * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
    }

    SNDFILE* file_ = nullptr;
    soxr_t resampler_ = nullptr;
    int cache_ = -1;
    int channels_ = 0, rate_ = 0;
    std::vector<float> left_, right_;  // each channel's weights in the mix
    bool dither_ = false, ended_ = false, drained_ = false;
    uint64_t converted_ = 0;
    uint64_t seed_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace

std::unique_ptr<AudioFile> AudioFile::Open(int fd, const std::string& name, std::string& error) {
    LoadSndfile();
    SF_INFO info = {};
    SNDFILE* f = sndfile.open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!f) {
        error = name + " is no audio file libsndfile reads (" + sndfile.strerror(nullptr) + ")";
        return nullptr;
    }
    std::string problem;
    if (info.channels < 1 || info.channels > 64)
        problem = "has " + std::to_string(info.channels) + " channels";
    else if (info.samplerate < kLowestRate || info.samplerate > kHighestRate)
        problem = "has a sample rate of " + std::to_string(info.samplerate) + " Hz, not " + std::to_string(kLowestRate) +
                  " to " + std::to_string(kHighestRate);
    else if (info.frames <= 0)
        problem = "holds no audio";
    else if ((uint64_t)info.frames > kMaxFrames / kCdRate * (uint64_t)info.samplerate)
        problem = "is longer than a disc can be";
    if (!problem.empty()) {
        sndfile.close(f);
        error = name + " " + problem;
        return nullptr;
    }
    int sub = info.format & SF_FORMAT_SUBMASK;
    bool lossless16 = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_ALAC_16;
    if (lossless16 && info.channels == 2 && info.samplerate == (int)kCdRate)
        return std::unique_ptr<AudioFile>(new ExactFile(f, info));
    std::unique_ptr<ConvertedFile> converted(new ConvertedFile());
    if (!converted->Start(f, info, error)) {
        error = name + " " + error;
        return nullptr;
    }
    return converted;
}

}  // namespace vpc
