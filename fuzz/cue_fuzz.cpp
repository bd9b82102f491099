// The cue sheet reader with its BINARY and audio files. An input is the sheet,
// a NUL, and the bytes of the file "a" that the sheet may name (as "a", "A",
// BINARY or an audio type). A sheet that opens must describe a disc the drive can
// serve: tracks in order inside the lead-out, every sector up to it readable.
#include <string>

#include "fuzz.h"
#include "vpc/disc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::ScratchDir();
    const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
    size_t cueBytes = nul ? (size_t)(nul - data) : size;
    fuzz::WriteFile(dir + "/t.cue", data, cueBytes);
    size_t fileBytes = nul ? size - cueBytes - 1 : 0;
    fuzz::WriteFile(dir + "/a", nul ? nul + 1 : data, fileBytes);
    std::string error;
    std::unique_ptr<vpc::Disc> disc = vpc::Disc::OpenCue(dir + "/t.cue", error);
    if (!disc) {
        if (error.empty() || error.find('\n') != std::string::npos) fuzz::Broken("error line: '" + error + "'");
        return 0;
    }
    const std::vector<vpc::DiscTrack>& tracks = disc->Tracks();
    if (tracks.empty()) fuzz::Broken("a disc from a sheet without tracks");
    uint32_t leadOut = disc->LeadOut();
    if (leadOut + vpc::kLeadInFrames >= vpc::kMaxDiscFrames) fuzz::Broken("lead-out past 99:59:74");
    for (size_t i = 0; i < tracks.size(); i++) {
        const vpc::DiscTrack& t = tracks[i];
        if (t.start < t.regionStart || t.start >= leadOut) fuzz::Broken("track start outside its region or the disc");
        if (i > 0 && (t.number != tracks[i - 1].number + 1 || t.regionStart < tracks[i - 1].start))
            fuzz::Broken("tracks out of order");
        if (disc->TrackAt(t.start) != &t) fuzz::Broken("the track at a track's start is another");
    }
    uint8_t sector[vpc::kRawSectorBytes];
    // Every sector of a small disc, the ends of a large one.
    for (uint32_t s = 0; s < leadOut; s = s < 64 || s + 64 >= leadOut ? s + 1 : leadOut - 64)
        if (!disc->ReadRaw(s, sector)) fuzz::Broken("a sector before the lead-out is unreadable");
    if (disc->ReadRaw(leadOut, sector)) fuzz::Broken("the lead-out reads as data");
    return 0;
}
