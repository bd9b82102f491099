// VESSIKO.EXE on the machine's emulated CPU, against the host build playing
// the same 30-second range in the same run:
// - the EXE's host time for the range, and as a multiple of the host build's;
// - the instructions the EXE executes per second of audio at the default
//   speed (a 386DX-33), and the share of that speed it keeps busy;
// - the slowest CPU on which the range plays without an underrun at a 4x
//   drive: the lowest VPC_CPU_MIPS, to 0.1, found by bisection; on a drive
//   that reads exactly (argument 0) and on one that displaces every read by
//   up to 2348 bytes (argument 1), where each join is searched for.
// The context at the top names the version of the emulated CPU's library.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/report_file.h"

namespace {

constexpr uint32_t kSectors = 30 * 75;  // 30 seconds of audio
const std::string kExe = VESSIKO_BUILD_DIR "/dos/VESSIKO.EXE";

std::string dir;

// The emulated CPU's engine, as the benchmarks' context shows it: the
// library the EXE ran on (the player loads the same one as this process).
const bool engineNamed = [] {
    unsigned major = 0, minor = 0;
    unsigned v = uc_version(&major, &minor);
    benchmark::AddCustomContext("unicorn", std::to_string(major) + "." + std::to_string(minor) + "." +
                                               std::to_string((v >> 8) & 0xFF));
    return true;
}();

// The disc image goes when the benchmarks end.
struct RemoveDisc {
    ~RemoveDisc() {
        if (dir.empty()) return;
        for (const char* name : {"/disc.bin", "/disc.cue", "/report.json"}) unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
} removeDisc;

using bench::ReadAll;

double Number(const std::string& report, const std::string& key) { return bench::ReportNumber(report, key, -1); }

// One audio track of noise from a counter, so no two sectors are alike.
const std::string& Disc() {
    if (!dir.empty()) return dir;
    char tmpl[] = "/tmp/vessiko-cpubench-XXXXXX";
    dir = mkdtemp(tmpl);
    FILE* f = fopen((dir + "/disc.bin").c_str(), "wb");
    std::vector<uint8_t> sector(2352);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t s = 0; s < kSectors; s++) {
        for (auto& b : sector) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = (uint8_t)x;
        }
        fwrite(sector.data(), 1, sector.size(), f);
    }
    fclose(f);
    f = fopen((dir + "/disc.cue").c_str(), "w");
    fputs("FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", f);
    fclose(f);
    return dir;
}

struct Run {
    double hostSeconds = 0;
    std::string report;
};

// Plays the whole range with the settings given; an empty report when the
// run failed.
Run Play(const std::string& settings) {
    std::string report = Disc() + "/report.json";
    unlink(report.c_str());
    std::string cmd = "env VPC_ECHO=0 VPC_TERMINAL=0 VPC_SPEED=fast VPC_AUDIO=null VPC_CD=" + Disc() +
                      "/disc.cue VPC_REPORT=" + report + " " + settings + " " VESSIKO_BUILD_DIR "/vessiko 1 >/dev/null 2>&1";
    Run r;
    auto begin = std::chrono::steady_clock::now();
    int status = system(cmd.c_str());
    r.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (status == 0) r.report = ReadAll(report);
    return r;
}

double nativeSeconds = 0;

void HostBuild30s(benchmark::State& state) {
    double total = 0;
    Run r;
    for (auto _ : state) total += (r = Play("")).hostSeconds;
    nativeSeconds = total / (double)state.iterations();
    if (r.report.empty()) state.SkipWithError("the host build failed");
    state.counters["host_seconds"] = nativeSeconds;
    state.counters["audio_seconds"] = Number(r.report, "sb_bytes_played") / 176400.0;
}

void Exe30s(benchmark::State& state) {
    double total = 0;
    Run r;
    for (auto _ : state) total += (r = Play("VPC_PROGRAM=" + kExe)).hostSeconds;
    double perRun = total / (double)state.iterations();
    if (r.report.empty()) return state.SkipWithError("VESSIKO.EXE failed on the emulated CPU");
    double audio = Number(r.report, "sb_bytes_played") / 176400.0;
    double instructions = Number(r.report, "cpu_instructions");
    double virtualSeconds = Number(r.report, "virtual_seconds");
    state.counters["host_seconds"] = perRun;
    state.counters["x_host_build"] = nativeSeconds > 0 ? perRun / nativeSeconds : 0;
    state.counters["audio_seconds"] = audio;
    state.counters["instructions_per_audio_second"] = audio > 0 ? instructions / audio : 0;
    state.counters["share_of_cpu_busy"] = virtualSeconds > 0 ? instructions / virtualSeconds / 11.4e6 : 0;
    state.counters["underruns"] = Number(r.report, "sb_underruns");
}

// Zero underruns at 4x: the answer for the slowest CPU that plays without
// a gap. Underruns fall as the CPU gets faster; the bisection keeps
// `high` clean and `low` not.
void LowestMipsWithoutUnderruns(benchmark::State& state) {
    const std::string drive = state.range(0) ? "VPC_CD_JITTER=2348 " : "";
    double lowest = 0;
    int runs = 0;
    for (auto _ : state) {
        auto clean = [&](double mips) {
            char setting[64];
            snprintf(setting, sizeof setting, "VPC_CD_SPEED=4 VPC_CPU_MIPS=%.1f", mips);
            Run r = Play("VPC_PROGRAM=" + kExe + " " + drive + setting);
            runs++;
            return !r.report.empty() && Number(r.report, "sb_underruns") == 0;
        };
        double low = 0.1, high = 11.4;
        if (!clean(high)) return state.SkipWithError("underruns at a 386DX-33 already");
        while (high - low > 0.15) {
            double mid = (double)(long)((low + high) * 5) / 10;  // to 0.1
            if (mid <= low) mid = low + 0.1;
            if (clean(mid))
                high = mid;
            else
                low = mid;
        }
        lowest = high;
    }
    state.counters["lowest_mips"] = lowest;
    state.counters["x_386dx33"] = lowest / 11.4;
    state.counters["runs"] = runs;
}

BENCHMARK(HostBuild30s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Exe30s)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(LowestMipsWithoutUnderruns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
