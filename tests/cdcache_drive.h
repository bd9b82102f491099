// Helpers for cache tests against the virtual CD drive: a fixture disc in the
// drive, the READ LONG requests the cache sent, and where the audio a buffer
// holds lies on the disc.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cdcache_fixture.h"
#include "fixtures.h"
#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/cdrom/cdrom.h"
#include "vpc/device_request.h"

namespace cachetest {

// A fixture disc written to a fresh directory, and the machine settings that
// put it into drive D:.
struct DriveDisc {
    fixtures::Disc disc;
    harness::Env env;
};

inline DriveDisc InsertDisc(const std::vector<fixtures::TrackSpec>& tracks, const harness::Env& more = {}) {
    DriveDisc d;
    d.disc = fixtures::MakeDisc(harness::TempDir(), tracks);
    d.env = {{"VPC_CD", d.disc.cue}};
    d.env.insert(d.env.end(), more.begin(), more.end());
    return d;
}

// The CD-ROM layer's start-up, then the open of the range.
inline bool OpenRange(uint8_t first, uint8_t last) {
    InitCdAccess();
    return OpenAudioDisc(first, last);
}

// Each READ LONG rewrites the whole request header. A marker in its start
// field before a call shows afterwards whether the call sent a request.
constexpr uint32_t kNoRequest = 0xFFFFFFFFu;
inline void MarkRequest() { vpc::DeviceRequest::At(ReadRequest).SetStart(kNoRequest); }
inline bool LastRequest(uint32_t& start, uint16_t& count) {
    vpc::DeviceRequest request = vpc::DeviceRequest::At(ReadRequest);
    start = request.Start();
    count = request.Count();
    return start != kNoRequest;
}

// The displacement of a buffer's audio: where its byte 0 lies on the disc
// relative to the nominal byte, searched within +-reach bytes in steps of
// one sample. False when the buffer's start is nowhere near.
inline bool FindDisplacement(const std::vector<uint8_t>& image, const std::vector<uint8_t>& head, int64_t nominal,
                             int reach, int& displacement) {
    for (int d = -reach; d <= reach; d += 4) {
        int64_t at = nominal + d;
        if (at < 0 || at + (int64_t)head.size() > (int64_t)image.size()) continue;
        if (memcmp(&image[(size_t)at], head.data(), head.size()) == 0) {
            displacement = d;
            return true;
        }
    }
    return false;
}

// Where the played audio leaves the disc's: walks the audio against the
// image from a disc byte on and, at each difference, finds the continuation
// within +-window bytes. Each jump is recorded as the disc bytes skipped
// (negative: repeated); ends with the disc byte after the last played one.
struct Walk {
    std::vector<long> jumps;
    int64_t end = -1;
    bool lost = false;  // audio found nowhere near: not the disc's
};

inline Walk WalkAudio(const std::vector<uint8_t>& audio, const std::vector<uint8_t>& image, int64_t from,
                      int window = 12000) {
    Walk w;
    size_t i = 0;
    int64_t pos = from;
    while (i < audio.size()) {
        while (i < audio.size() && pos + (int64_t)i >= 0 && pos + (int64_t)i < (int64_t)image.size() &&
               audio[i] == image[(size_t)(pos + (int64_t)i)])
            i++;
        if (i == audio.size()) break;
        i &= ~(size_t)3;  // joins fall on sample boundaries
        size_t probe = std::min<size_t>(64, audio.size() - i);
        std::vector<uint8_t> head(audio.begin() + (long)i, audio.begin() + (long)(i + probe));
        int d;
        if (!FindDisplacement(image, head, pos + (int64_t)i, window, d) || d == 0) {
            w.lost = true;
            return w;
        }
        w.jumps.push_back(d);
        pos += d;
    }
    w.end = pos + (int64_t)audio.size();
    return w;
}

// Takes what the pool can give, up to count bytes, into host memory.
inline size_t Drain(std::vector<uint8_t>& out, FarPtr scratch, int32_t count) {
    size_t got = 0;
    while (count > 0) {
        int32_t ask = count < 32768 ? count : 32768;
        uint32_t n = TakeFromCache(scratch, ask);
        std::vector<uint8_t> part = GetBytes(scratch, n);
        out.insert(out.end(), part.begin(), part.end());
        got += n;
        count -= (int32_t)n;
        if ((int32_t)n < ask) break;
    }
    return got;
}

}  // namespace cachetest
