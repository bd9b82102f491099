// Where the host CPU multiplies without carries (PCLMULQDQ), four 128-bit
// lanes of the data are folded into the register 64 bytes a step (256 with
// 512-bit registers), then into one lane, and Barrett reduction brings that
// to 32 bits. Elsewhere, and for
// the last bytes, slicing by eight: table k gives the CRC of a byte followed
// by k zero bytes, so that eight bytes fold into the register with eight
// lookups.
#include "crc32.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CRC32_FOLDING 1
#endif

namespace vpc {

namespace {

struct Tables {
    uint32_t t[8][256];
    Tables() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (int s = 1; s < 8; s++)
            for (int i = 0; i < 256; i++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const Tables tables;

// The register (before the final inversion) over n more bytes.
uint32_t SliceBy8(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = tables.t;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 4, 4);
        a ^= crc;  // the table walk below reads the bytes in little-endian order
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
              t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; n; n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef CRC32_FOLDING

// Folding constants of the reflected polynomial: x^(k) mod P for the lane
// distances (512 +- 32 and 128 +- 32 bits, bit-reflected and shifted), the
// 64-to-32-bit step, and P' and u' = x^64 / P for the reduction.
constexpr long long kFold4Low = 0x154442bd4, kFold4High = 0x1c6e41596;
constexpr long long kFold1Low = 0x1751997d0, kFold1High = 0x0ccaa009e;
constexpr long long kFold64 = 0x163cd6124;
constexpr long long kPoly = 0x1db710641, kMu = 0x1f7011641;

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00), high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The register over n more bytes, n a multiple of 16, after a 64-byte block
// whose four lanes x1..x4 hold what is folded so far.
__attribute__((target("pclmul,sse2"))) uint32_t FoldLanes(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                         const uint8_t* p, size_t n) {
    const __m128i fold4 = _mm_set_epi64x(kFold4High, kFold4Low), fold1 = _mm_set_epi64x(kFold1High, kFold1Low);
    const __m128i fold64 = _mm_set_epi64x(0, kFold64), reduce = _mm_set_epi64x(kMu, kPoly);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    for (; n >= 64; p += 64, n -= 64) {
        x1 = Fold(x1, fold4, Load(p));
        x2 = Fold(x2, fold4, Load(p + 16));
        x3 = Fold(x3, fold4, Load(p + 32));
        x4 = Fold(x4, fold4, Load(p + 48));
    }
    x1 = Fold(x1, fold1, x2);
    x1 = Fold(x1, fold1, x3);
    x1 = Fold(x1, fold1, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, fold1, Load(p));
    // 128 bits to 64, 64 to 32, then the reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, fold1, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold64, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), reduce, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), reduce, 0x00);
    return (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, t), 4));
}

// The register over n bytes, n a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse2"))) uint32_t FoldBy4(uint32_t crc, const uint8_t* p, size_t n) {
    return FoldLanes(_mm_xor_si128(Load(p), _mm_cvtsi32_si128((int)crc)), Load(p + 16), Load(p + 32), Load(p + 48),
                     p + 64, n - 64);
}

// With 512-bit carry-less multiplies (VPCLMULQDQ), one instruction folds a
// whole 64-byte block: four blocks, 256 bytes, a step, then the four into
// one and its lanes on as above. Distances of 2048 and 512 bits.
constexpr long long kFold16Low = 0x11542778a, kFold16High = 0x1322d1430;

#define CRC32_WIDE_TARGET "avx512f,vpclmulqdq,pclmul,sse2"

__attribute__((target(CRC32_WIDE_TARGET))) inline __m512i FoldWide(__m512i x, __m512i k, __m512i next) {
    __m512i low = _mm512_clmulepi64_epi128(x, k, 0x00), high = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // the three xored
}

// The register over n bytes, n a multiple of 16 and at least 256.
__attribute__((target(CRC32_WIDE_TARGET))) uint32_t FoldBy16(uint32_t crc, const uint8_t* p, size_t n) {
    const __m512i fold16 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold16High, kFold16Low));
    const __m512i fold4 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold4High, kFold4Low));
    __m512i x1 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128((int)crc)));
    __m512i x2 = _mm512_loadu_si512(p + 64), x3 = _mm512_loadu_si512(p + 128), x4 = _mm512_loadu_si512(p + 192);
    for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
        x1 = FoldWide(x1, fold16, _mm512_loadu_si512(p));
        x2 = FoldWide(x2, fold16, _mm512_loadu_si512(p + 64));
        x3 = FoldWide(x3, fold16, _mm512_loadu_si512(p + 128));
        x4 = FoldWide(x4, fold16, _mm512_loadu_si512(p + 192));
    }
    x1 = FoldWide(x1, fold4, x2);
    x1 = FoldWide(x1, fold4, x3);
    x1 = FoldWide(x1, fold4, x4);
    return FoldLanes(_mm512_extracti32x4_epi32(x1, 0), _mm512_extracti32x4_epi32(x1, 1),
                     _mm512_extracti32x4_epi32(x1, 2), _mm512_extracti32x4_epi32(x1, 3), p, n);
}

bool CanFold() {
    __builtin_cpu_init();  // static initialisers may run before the runtime's own
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}
const bool canFold = CanFold();

bool CanFoldWide() {
    __builtin_cpu_init();
    // The feature bits count only where the system keeps the 512-bit registers.
    return canFold && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}
const bool canFoldWide = CanFoldWide();

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
    crc = ~crc;
#ifdef CRC32_FOLDING
    if (n >= 64 && canFold) {
        size_t folded = n & ~(size_t)15;
        crc = folded >= 256 && canFoldWide ? FoldBy16(crc, p, folded) : FoldBy4(crc, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return ~SliceBy8(crc, p, n);
}

}  // namespace vpc
