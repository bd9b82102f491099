// Helpers for the cache tests: audio that never repeats, written into
// conventional memory as if a drive had read it at some displacement.
#pragma once
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "src/cdcache/cdcache.h"
#include "src/platform/platform.h"

namespace cachetest {

// For cases that lay out their blocks themselves: an empty drive.
const harness::Env kNoDisc = {{"VPC_CD", "none"}};

// A byte of an endless stream of noise-like audio at a (possibly negative)
// position; a different seed gives unrelated audio.
inline uint8_t NoiseByte(int64_t pos, uint32_t seed = 0) {
    uint64_t x = (uint64_t)pos * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (uint8_t)x;
}

inline void PutBytes(FarPtr dest, const std::vector<uint8_t>& bytes) {
    uint32_t at = PhysicalAddress(dest);
    for (size_t done = 0; done < bytes.size();) {
        uint16_t n = (uint16_t)std::min<size_t>(bytes.size() - done, 32768);
        CopyToFar(FarFromPhysical(at + (uint32_t)done), bytes.data() + done, n);
        done += n;
    }
}

inline std::vector<uint8_t> GetBytes(FarPtr src, uint32_t count) {
    std::vector<uint8_t> out(count);
    uint32_t at = PhysicalAddress(src);
    for (uint32_t done = 0; done < count;) {
        uint16_t n = (uint16_t)std::min<uint32_t>(count - done, 32768);
        CopyFromFar(out.data() + done, FarFromPhysical(at + done), n);
        done += n;
    }
    return out;
}

inline std::vector<uint8_t> Noise(int64_t from, uint32_t count, uint32_t seed = 0) {
    std::vector<uint8_t> v(count);
    for (uint32_t i = 0; i < count; i++) v[i] = NoiseByte(from + i, seed);
    return v;
}

// A cache buffer on a 16-byte boundary from the program's heap.
inline FarPtr AlignedBuffer() {
    for (;;) {
        FarPtr p = HeapAlloc(CacheBufferBytes);
        if ((PhysicalAddress(p) & 15u) == 0) return FarFromPhysical(PhysicalAddress(p));
        HeapFree(p, CacheBufferBytes);
        HeapAlloc(8);
    }
}

inline std::string Status() {
    Text t;
    PositionStatusText(t);
    return std::string(t.ch, t.len);
}

}  // namespace cachetest
