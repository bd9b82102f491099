// Plays the demo disc on the virtual PC as fast as the host allows and
// reports seconds of audio per second of host time, and the run's host time
// as a multiple of a baseline run of the program on an empty drive. Also reports
// the share of virtual time the program spends comparing (the splice search)
// and moving memory (filling the ring from the cache).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/report_file.h"

namespace {

using bench::ReadAll;

double Number(const std::string& report, const std::string& key) { return bench::ReportNumber(report, key, 0); }

// Runs the player with the settings; returns the report.
std::string RunPlayer(const std::string& settings) {
    std::string report = "/tmp/vessiko-bench-report.json";
    std::string cmd = "env VPC_ECHO=0 VPC_TERMINAL=0 VPC_SPEED=fast VPC_AUDIO=null VPC_REPORT=" + report + " " + settings + " " +
                      VESSIKO_BUILD_DIR "/vessiko >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return "";
    return ReadAll(report);
}

// Host seconds per run of the baseline: the program started on an empty
// drive, which costs the process start, the machine's set-up and the start-up
// messages but plays nothing.
double baselineSeconds = 0;

double WallSeconds(const std::string& settings, std::string& report) {
    auto begin = std::chrono::steady_clock::now();
    report = RunPlayer(settings);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BaselineEmptyDrive(benchmark::State& state) {
    std::string report;
    double total = 0;
    for (auto _ : state) total += WallSeconds("VPC_CD=none", report);
    baselineSeconds = total / (double)state.iterations();
    state.counters["virtual_seconds"] = Number(report, "virtual_seconds");
}

void PlayDemoDisc(benchmark::State& state) {
    std::string report;
    double total = 0;
    for (auto _ : state) total += WallSeconds("VPC_CD=demo", report);
    double perRun = total / (double)state.iterations();
    double audio = Number(report, "sb_bytes_played") / 176400.0;
    double virtualSeconds = Number(report, "virtual_seconds");
    state.counters["audio_seconds"] = audio;
    state.counters["audio_per_host_second"] = perRun > 0 ? audio / perRun : 0;
    state.counters["x_baseline"] = baselineSeconds > 0 ? perRun / baselineSeconds : 0;
    state.counters["share_comparing"] = virtualSeconds ? Number(report, "virtual_seconds_comparing") / virtualSeconds : 0;
    state.counters["share_moving"] = virtualSeconds ? Number(report, "virtual_seconds_moving") / virtualSeconds : 0;
}

BENCHMARK(BaselineEmptyDrive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PlayDemoDisc)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

