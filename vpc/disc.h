// Disc sources for the virtual CD drive: CUE sheets with BINARY images and
// audio files (audio_file.h), the built-in demo disc, and the empty drive.
// Addresses are HSG sectors: HSG sector 0 is Red Book 00:02:00, where the
// first file's first sector goes.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bcd.h"

namespace vpc {

class AudioFile;

constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kCookedSectorBytes = 2048;  // MODE1/2048 images: user data only
constexpr uint32_t kMode2SectorBytes = 2336;   // MODE2/2336 images: all after the header
constexpr uint32_t kSectorsPerSecond = 75;
constexpr uint32_t kLeadInFrames = 150;  // Red Book frame of HSG sector 0
constexpr uint32_t kMaxDiscFrames = 100 * 60 * kSectorsPerSecond;

// Red Book addresses: minutes, seconds and frames, a frame being one sector
// (75 a second). An address counts frames from the start of the lead-in.
struct Msf {
    uint32_t minutes, seconds, frames;
};
inline uint32_t MsfToFrames(uint32_t minutes, uint32_t seconds, uint32_t frames) {
    return (minutes * 60 + seconds) * kSectorsPerSecond + frames;
}
inline Msf FramesToMsf(uint32_t frames) {
    return {frames / (60 * kSectorsPerSecond), frames / kSectorsPerSecond % 60, frames % kSectorsPerSecond};
}
// "MM:SS:FF" (more digits of minutes when there are more).
inline std::string MsfText(uint32_t frames) {
    Msf a = FramesToMsf(frames);
    char buf[24];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", a.minutes, a.seconds, a.frames);
    return buf;
}

// The 16 bytes a raw data sector begins with: the sync pattern (00h, ten
// FFh, 00h), the sector's address in BCD minutes, seconds and frames, and
// the mode (1 or 2).
constexpr uint32_t kDataSectorHeaderBytes = 16;
inline void WriteDataSectorHeader(uint32_t sector, uint8_t mode, uint8_t* out) {
    memset(out, 0, 12);
    memset(out + 1, 0xFF, 10);
    Msf a = FramesToMsf(sector + kLeadInFrames);
    out[12] = Bcd(a.minutes);
    out[13] = Bcd(a.seconds);
    out[14] = Bcd(a.frames);
    out[15] = mode;
}

enum class TrackMode { Audio, Mode1, Mode2 };

struct DiscTrack {
    int number;           // 1..99
    TrackMode mode;
    uint32_t regionStart; // first HSG sector of the track, its pregap included
    uint32_t start;       // INDEX 01: where the table of contents says it starts
    std::string title, performer;  // CD-TEXT of the sheet ("" where it gives none)
};

class Disc {
public:
    // A disc from a source: "demo", "none" or the path of a cue sheet. On a
    // malformed or truncated sheet or image returns null with one line in
    // error.
    static std::unique_ptr<Disc> Open(const std::string& source, std::string& error);
    static std::unique_ptr<Disc> OpenCue(const std::string& path, std::string& error);
    ~Disc();

    bool Empty() const { return tracks_.empty(); }
    // What the user should know of the disc's files: one line each for the
    // audio files that play converted.
    const std::vector<std::string>& Notes() const { return notes_; }
    // CD-TEXT of the whole disc ("" where the sheet gives none).
    const std::string& Title() const { return title_; }
    const std::string& Performer() const { return performer_; }
    const std::vector<DiscTrack>& Tracks() const { return tracks_; }
    uint32_t LeadOut() const { return leadOut_; }  // first HSG sector after the last track
    // The track whose region holds the sector (null past the lead-out).
    const DiscTrack* TrackAt(uint32_t sector) const;
    // The 2352 bytes of a raw sector: the image's bytes, zeros for pregaps
    // and postgaps that the image does not store. False past the lead-out.
    bool ReadRaw(uint32_t sector, uint8_t* out) const;
    // The same for count sectors from first, into out one after the other,
    // each stretch the image stores in one piece read at once. False when
    // the range runs past the lead-out (the sectors there read as zeros).
    bool ReadRawRange(uint32_t first, uint32_t count, uint8_t* out) const;
    // The bytes of the raw sector that its image file holds, when the file
    // ends inside it (its last sector, which ReadRaw pads with silence);
    // kRawSectorBytes for every other sector.
    uint32_t HeldBytes(uint32_t sector) const;

private:
    struct Source {
        std::string path;
        int fd = -1;
        std::shared_ptr<AudioFile> audio;  // an audio file (else the file's bytes are the sectors)
        uint64_t dataBytes = 0;   // bytes of audio or sectors
        uint32_t sectorBytes = kRawSectorBytes;  // 2048 and 2336: the image lacks sync and header
    };
    // n bytes of a source's sectors from byte at.
    void ReadSource(const Source& src, uint64_t at, uint8_t* out, uint64_t n) const;
    struct Segment {
        uint32_t start, length;  // HSG sectors
        int source;              // -1: not stored (reads as zeros)
        uint64_t sector;         // first sector in the source
    };
    std::vector<Source> sources_;
    std::vector<Segment> segments_;
    std::vector<DiscTrack> tracks_;
    uint32_t leadOut_ = 0;
    std::vector<std::string> notes_;
    std::string title_, performer_;
    friend class CueReader;
};

// The cue sheet of the built-in demo disc (next to the executable, or where
// the build put it).
std::string DemoDiscPath();

// The CD drive letters of VPC_CD_DRIVES ("D" by default, "D,E", ...), as
// drive numbers (0 = A:). A malformed list is a machine error.
std::vector<uint8_t> CdDriveNumbers();

// The disc in a CD drive (drive number, 0 = A:), or null when none is there.
const Disc* DiscInDrive(uint8_t drive);

// Where the raw 2352-byte sectors [sector, sector + count) of the disc in
// the drive that served the latest READ LONG (the first drive before any)
// lie, for the play-run report: in place where the drive's recent reads hold
// them one after the other, else read into out. Null when the drive is
// empty, the range runs past the lead-out or count is 0. Bytes read in place
// stay as they are while DiscSectorsChanges() gives the same count.
const uint8_t* DiscSectorsAt(uint32_t sector, uint32_t count, std::vector<uint8_t>& out);
uint64_t DiscSectorsChanges();

}  // namespace vpc
