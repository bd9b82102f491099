// An audio file of a cue sheet (WAVE in all its forms, AIFF, FLAC, Ogg
// Vorbis, Opus, MP3, ...), read through libsndfile as the disc holds audio:
// 44.1 kHz 16-bit stereo. A file that holds exactly that, losslessly, plays
// bit for bit; any other is converted as a CD would hold it: decoded, mixed
// to stereo, resampled to 44.1 kHz with a band-limited filter and rounded
// to 16 bits with dither where it carries more than 16 bits.
#pragma once
#include <stdint.h>

#include <memory>
#include <string>

namespace vpc {

class AudioFile {
public:
    // Opens the file (fd, which stays the caller's); null with one line in
    // error when libsndfile cannot read it or its audio cannot be played.
    static std::unique_ptr<AudioFile> Open(int fd, const std::string& name, std::string& error);
    virtual ~AudioFile() = default;

    // Frames of 44.1 kHz stereo the file plays.
    uint64_t Frames() const { return frames_; }
    // Whether it plays as it is, bit for bit.
    bool Exact() const { return exact_; }
    // What the file holds, as a user names it: "48000 Hz 24-bit stereo FLAC".
    const std::string& Description() const { return description_; }

    // Frames [first, first + count) as 16-bit little-endian stereo, 4 bytes
    // a frame; frames past the file's end, or that cannot be decoded, are
    // silence. False (with error set) when the conversion's temporary file
    // fails.
    virtual bool Read(uint64_t first, uint64_t count, uint8_t* out, std::string& error) = 0;

protected:
    uint64_t frames_ = 0;
    bool exact_ = false;
    std::string description_;
};

}  // namespace vpc
