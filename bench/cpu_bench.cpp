// VESSIKO.EXE on the machine's emulated CPU, against the host build playing
// the same 30-second range in the same run:
// - the EXE's host time for the range, and as a multiple of the host build's;
// - the instructions the EXE executes per second of audio at the default
//   speed (a 386DX-33), and the share of that speed it keeps busy;
// - the slowest CPU on which the range plays without an underrun at a 4x
//   drive: the lowest VPC_CPU_MIPS, to 0.1, found by bisection; on a drive
//   that reads exactly (argument 0) and on one that displaces every read by
//   up to 2348 bytes (argument 1), where each join is searched for.
// The EXE's range runs on the engine the machine loads by default and on
// each further engine library that VESSIKO_BENCH_CPU_LIBRARIES lists
// (colon-separated paths; unset: build/unicorn-2.1.1/lib/libunicorn.so.2,
// where `make unicorn-2.1` has built it), one benchmark each, named by the
// engine's version as the run's report gives it ("Exe30s/unicorn_2.1.1"),
// with a context line naming its file. same_virtual_figures is then 1 where
// every engine gave the same instructions, time to first sound and virtual
// seconds, as the machine must (the engine only translates the program).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/report_file.h"

namespace {

constexpr uint32_t kSectors = 30 * 75;  // 30 seconds of audio
const std::string kExe = VESSIKO_BUILD_DIR "/dos/VESSIKO.EXE";

std::string dir;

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

// The text of a value in the report ("" where it has none), for comparing
// values exactly.
std::string Field(const std::string& report, const std::string& key) {
    size_t at = report.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return report.substr(at, report.find_first_of(",\n}", at) - at);
}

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

// Runs the player with the settings given, its report at `report`; the
// report when it exited with `status`, else empty.
Run Command(const std::string& settings, const std::string& report, int status) {
    unlink(report.c_str());
    // The host's upper-case variables reach the program's DOS environment:
    // the bench's own setting stays out of it, so that it does not change
    // what the program runs.
    std::string cmd = "env -u VESSIKO_BENCH_CPU_LIBRARIES VPC_ECHO=0 VPC_TERMINAL=0 VPC_SPEED=fast VPC_AUDIO=null VPC_REPORT=" + report + " " + settings +
                      " >/dev/null 2>&1";
    Run r;
    auto begin = std::chrono::steady_clock::now();
    int got = system(cmd.c_str());
    r.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (WIFEXITED(got) && WEXITSTATUS(got) == status) r.report = ReadAll(report);
    unlink(report.c_str());
    return r;
}

// Plays the whole range with the settings given; an empty report when the
// run failed.
Run Play(const std::string& settings) {
    return Command("VPC_CD=" + Disc() + "/disc.cue " + settings + " " VESSIKO_BUILD_DIR "/vessiko 1", Disc() + "/report.json",
                   0);
}

// The engine libraries the EXE's range runs on: the default (no setting)
// first.
struct Engine {
    std::string library;  // VPC_CPU_LIBRARY ("": the machine's default)
    std::string version;  // as the report names it ("" where the library does not load)
    std::string virtualFigures;  // of the range's run ("" before it, or where it failed)
};
std::vector<Engine> engines;

std::vector<std::string> ExtraLibraries() {
    std::vector<std::string> paths;
    const char* listed = getenv("VESSIKO_BENCH_CPU_LIBRARIES");
    if (!listed) {
        std::string built = VESSIKO_BUILD_DIR "/unicorn-2.1.1/lib/libunicorn.so.2";
        struct stat st;
        if (stat(built.c_str(), &st) == 0) paths.push_back(built);
        return paths;
    }
    std::string list = listed;
    for (size_t at = 0; at <= list.size();) {
        size_t colon = list.find(':', at);
        if (colon == std::string::npos) colon = list.size();
        if (colon > at) paths.push_back(list.substr(at, colon - at));
        at = colon + 1;
    }
    return paths;
}

std::string LibrarySetting(const Engine& e) { return e.library.empty() ? "" : "VPC_CPU_LIBRARY=" + e.library + " "; }

// The engine's version, from the report of the EXE on a machine without
// MSCDEX, where it ends at once (exit code 1).
std::string EngineVersion(const Engine& e) {
    char dir[] = "/tmp/vessiko-cpuprobe-XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string report = std::string(dir) + "/report.json";
    Run r = Command("VPC_CD=none VPC_MSCDEX=absent VPC_PROGRAM=" + kExe + " " + LibrarySetting(e) + VESSIKO_BUILD_DIR "/vessiko",
                    report, 1);
    rmdir(dir);
    std::string v = Field(r.report, "cpu_engine");
    return v.size() > 2 ? v.substr(1, v.size() - 2) : "";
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

void Exe30s(benchmark::State& state, Engine* engine) {
    double total = 0;
    Run r;
    for (auto _ : state) total += (r = Play("VPC_PROGRAM=" + kExe + " " + LibrarySetting(*engine))).hostSeconds;
    double perRun = total / (double)state.iterations();
    if (r.report.empty()) return state.SkipWithError("VESSIKO.EXE failed on the emulated CPU");
    double audio = Number(r.report, "sb_bytes_played") / 176400.0;
    double instructions = Number(r.report, "cpu_instructions");
    double virtualSeconds = Number(r.report, "virtual_seconds");
    engine->virtualFigures = Field(r.report, "cpu_instructions") + " " + Field(r.report, "time_to_first_sound") + " " +
                             Field(r.report, "virtual_seconds");
    state.counters["host_seconds"] = perRun;
    state.counters["x_real_time"] = perRun > 0 ? audio / perRun : 0;
    state.counters["x_host_build"] = nativeSeconds > 0 ? perRun / nativeSeconds : 0;
    state.counters["audio_seconds"] = audio;
    state.counters["instructions_per_audio_second"] = audio > 0 ? instructions / audio : 0;
    state.counters["share_of_cpu_busy"] = virtualSeconds > 0 ? instructions / virtualSeconds / 11.4e6 : 0;
    state.counters["underruns"] = Number(r.report, "sb_underruns");
}

// 1 where the range ran on every engine with the same virtual figures.
void SameVirtualFigures(benchmark::State& state) {
    for (auto _ : state) {
    }
    bool same = true;
    for (const Engine& e : engines)
        same = same && !e.virtualFigures.empty() && e.virtualFigures == engines[0].virtualFigures;
    state.counters["same_virtual_figures"] = same ? 1 : 0;
    state.counters["engines"] = (double)engines.size();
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

// One benchmark of the range for each engine, in the order above, and the
// comparison after them.
const bool enginesRegistered = [] {
    engines.push_back(Engine{});
    for (const std::string& path : ExtraLibraries()) engines.push_back(Engine{path, "", ""});
    std::vector<std::string> names;
    for (Engine& e : engines) {
        e.version = EngineVersion(e);
        std::string name = "unicorn_" + (e.version.empty() ? std::string("unloadable") : e.version);
        while (std::find(names.begin(), names.end(), name) != names.end()) name += "+";
        names.push_back(name);
        benchmark::AddCustomContext(name, e.library.empty() ? "the machine's default library (libunicorn.so.2)" : e.library);
    }
    // Registered once every engine is known: the vector no longer moves.
    for (size_t i = 0; i < engines.size(); i++)
        benchmark::RegisterBenchmark(("Exe30s/" + names[i]).c_str(), Exe30s, &engines[i])
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    benchmark::RegisterBenchmark("SameVirtualFigures", SameVirtualFigures)->Iterations(1);
    return true;
}();

BENCHMARK(LowestMipsWithoutUnderruns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
