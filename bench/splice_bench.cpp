// The overlap splice of one block on the virtual PC: host time and the
// virtual 386's time per block, each also as a share of the 0.36 s the block
// plays, and as a ratio to the undisplaced block measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "src/cdcache/cdcache.h"
#include "src/config/settings.h"
#include "vpc/machine.h"

namespace {

constexpr int kSlot = RawSectorBytes;
constexpr double kBlockPlaySeconds = 63504.0 / 176400.0;

uint8_t NoiseByte(int64_t pos, uint32_t seed) {
    uint64_t x = (uint64_t)pos * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return (uint8_t)x;
}

void Put(FarPtr dest, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size(); done += 32768) {
        uint16_t n = (uint16_t)std::min<size_t>(bytes.size() - done, 32768);
        CopyToFar(FarFromPhysical(PhysicalAddress(dest) + (uint32_t)done), bytes.data() + done, n);
    }
}

struct Case {
    int displacement;  // of the new block against the previous one; 0 = aligned
    bool unrelated;    // the new block holds other audio: no candidate matches
};

struct Result {
    double hostSeconds = 0, virtualSeconds = 0;
};
Result baseline;

benchmark::State* currentState;
Case currentCase;
Result currentResult;

void SpliceProgram() {
    HeapInit();
    benchmark::State& state = *currentState;
    Settings.PosErrorProtection = 2;
    Settings.PosErrorTestDepth = 100;
    FarPtr p = HeapAlloc(CacheBufferBytes);
    CachePool[0].Buffer = p;
    CachePool[0].Sectors = BlockSectors;
    ReferenceSector = HeapAlloc(kSlot);
    std::vector<uint8_t> reference(kSlot), block(CacheBufferBytes);
    for (int i = 0; i < kSlot; i++) reference[i] = NoiseByte(26 * kSlot + i, 0);
    for (int i = 0; i < CacheBufferBytes; i++)
        block[i] = NoiseByte(25 * kSlot + currentCase.displacement + i, currentCase.unrelated ? 1 : 0);
    // The last slot lies outside the search; holding the reference there
    // lets every iteration search for the same sector.
    for (int i = 0; i < kSlot; i++) block[26 * kSlot + i] = reference[i];
    Put(ReferenceSector, reference);
    Put(p, block);
    vpc::Nanos virtualTotal = 0;
    auto hostStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        vpc::Nanos t0 = vpc::Now();
        benchmark::DoNotOptimize(SpliceBlock(0, 2));
        virtualTotal += vpc::Now() - t0;
    }
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - hostStart).count();
    double n = (double)state.iterations();
    currentResult.hostSeconds = host / n;
    currentResult.virtualSeconds = (double)virtualTotal / 1e9 / n;
}

void RunCase(benchmark::State& state, Case c, bool isBaseline) {
    currentState = &state;
    currentCase = c;
    vpc::RunProgram(SpliceProgram, "", [](const char* name) -> std::string {
        return std::string(name) == "VPC_ECHO" ? "0" : "";
    });
    Result r = currentResult;
    if (isBaseline) baseline = r;
    state.counters["host_share_of_play"] = r.hostSeconds / kBlockPlaySeconds;
    state.counters["virtual_ms_per_block"] = r.virtualSeconds * 1e3;
    state.counters["virtual_share_of_play"] = r.virtualSeconds / kBlockPlaySeconds;
    if (baseline.hostSeconds > 0) {
        state.counters["host_x_aligned"] = r.hostSeconds / baseline.hostSeconds;
        state.counters["virtual_x_aligned"] = r.virtualSeconds / baseline.virtualSeconds;
    }
}

void BM_SpliceAligned(benchmark::State& state) { RunCase(state, {0, false}, true); }
void BM_SpliceOneSectorDisplaced(benchmark::State& state) { RunCase(state, {-kSlot, false}, false); }
void BM_SpliceNoMatchDepth100(benchmark::State& state) { RunCase(state, {0, true}, false); }

}  // namespace

BENCHMARK(BM_SpliceAligned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpliceOneSectorDisplaced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpliceNoMatchDepth100)->Unit(benchmark::kMicrosecond);

