// Rendering a disc to a WAV file as fast as the host allows, with every
// figure a ratio against a baseline measured in the same run:
// - the render of a 4-minute, 4-track image (best of 3) as a multiple of real
//   time, and its host time against a plain copy of the image (and against
//   cd-paranoia with its full checks, when that tool is installed), and the
//   same render with the machine's fast paths off (VPC_FAST_PATHS=0);
// - peak memory of the 4-minute render and of a 40-minute one (a cue sheet
//   that names the same image ten times), the second as a multiple of the first;
// - the time to the first sound, in virtual seconds, at 1x, 2x, 4x and 8x drive
//   speeds, and as a multiple of the 4x figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/report_file.h"
#include "vpc/disc.h"

namespace {

constexpr uint32_t kSectorsPerTrack = 60 * 75;  // one minute
constexpr int kTracks = 4;
constexpr double kImageSeconds = kTracks * 60.0;

std::string dir;

using bench::ReadAll;

double Number(const std::string& report, const std::string& key) { return bench::ReportNumber(report, key, -1); }

// Audio that does not compress or repeat: noise from a counter.
void WriteImage(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    std::vector<uint8_t> sector(2352);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t s = 0; s < kSectorsPerTrack * kTracks; s++) {
        for (auto& b : sector) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = (uint8_t)x;
        }
        fwrite(sector.data(), 1, sector.size(), f);
    }
    fclose(f);
}

std::string TrackLines(int& number) {
    std::string s;
    for (int t = 0; t < kTracks; t++) {
        uint32_t at = t * kSectorsPerTrack;
        char buf[96];
        snprintf(buf, sizeof buf, "  TRACK %02d AUDIO\n    INDEX 01 %s\n", number++, vpc::MsfText(at).c_str());
        s += buf;
    }
    return s;
}

void WriteText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

void MakeDisc() {
    if (!dir.empty()) return;
    char tmpl[] = "/tmp/vessiko-render-XXXXXX";
    dir = mkdtemp(tmpl);
    WriteImage(dir + "/disc.bin");
    int n = 1;
    WriteText(dir + "/disc.cue", "FILE \"disc.bin\" BINARY\n" + TrackLines(n));
    std::string forty;
    n = 1;
    for (int i = 0; i < 10; i++) forty += "FILE \"disc.bin\" BINARY\n" + TrackLines(n);
    WriteText(dir + "/forty.cue", forty);
}

struct Run {
    double seconds = 0;  // host time
    long peakKb = 0;
    std::string report;
    bool ok = false;
};

// The peak resident memory of a traced process that is about to exit, in KB:
// the high-water mark of the memory of the program it runs now (an exec
// starts a fresh one), or 0 when it cannot be read.
long PeakKbAtExit(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld", &kb) == 1) break;
    fclose(f);
    return kb;
}

// Runs a command line through the shell in the disc's directory. The peak
// memory is that of the program the child runs last (the shell execs the
// renderer), read when it exits: the rusage of a forked child would also
// count the memory it shared with this process before its exec.
Run RunCommand(const std::string& command) {
    Run r;
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);  // until the parent has set the exit stop
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (;;) {
        if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) break;
        int signal = WSTOPSIG(status);
        if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) r.peakKb = PeakKbAtExit(pid);
        // The traps of the exec and the exit are the tracer's; any other
        // signal goes on to the child.
        ptrace(PTRACE_CONT, pid, nullptr, (void*)(long)(signal == SIGTRAP ? 0 : signal));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

Run Render(const std::string& cue, const std::string& extra = "") {
    std::string report = dir + "/report.json";
    Run r = RunCommand("exec env VPC_ECHO=0 VPC_TERMINAL=0 VPC_SPEED=fast VPC_CD=" + cue + " VPC_AUDIO=wav:" + dir +
                       "/out.wav VPC_REPORT=" + report + " " + extra + " " VESSIKO_BUILD_DIR "/vessiko >/dev/null 2>&1");
    r.report = ReadAll(report);
    return r;
}

double Best(int runs, const std::function<Run()>& once) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        Run r = once();
        if (!r.ok) return -1;
        if (r.seconds < best) best = r.seconds;
    }
    return best;
}

bool HaveParanoia() { return system("command -v cd-paranoia >/dev/null 2>&1") == 0; }

void RenderFourMinutes(benchmark::State& state) {
    MakeDisc();
    double copy = 0, render = 0, slow = 0, paranoia = -1;
    for (auto _ : state) {
        copy = Best(3, [] { return RunCommand("cp disc.bin copy.bin"); });
        render = Best(3, [] { return Render("disc.cue"); });
        slow = Best(3, [] { return Render("disc.cue", "VPC_FAST_PATHS=0"); });
        if (HaveParanoia())
            paranoia = Best(3, [] { return RunCommand("mkdir -p p && cd p && cd-paranoia -q -d ../disc.cue -B >/dev/null 2>&1; rm -rf p"); });
    }
    Run check = Render("disc.cue");
    if (check.report.find("\"exact\": true") == std::string::npos) state.SkipWithError("the render is not exact");
    state.counters["render_x_realtime"] = render > 0 ? kImageSeconds / render : 0;
    state.counters["render_x_copy"] = copy > 0 ? render / copy : 0;
    // what the machine's fast paths save: the render without them, as a multiple
    state.counters["no_fast_paths_x_render"] = render > 0 ? slow / render : 0;
    if (paranoia > 0) {
        state.counters["paranoia_x_realtime"] = kImageSeconds / paranoia;
        state.counters["render_x_paranoia"] = render / paranoia;
    }
}

void PeakMemory(benchmark::State& state) {
    MakeDisc();
    Run four, forty;
    for (auto _ : state) {
        four = Render("disc.cue");
        forty = Render("forty.cue");
    }
    if (!four.ok || !forty.ok) state.SkipWithError("a render failed");
    state.counters["peak_mb_4min"] = four.peakKb / 1024.0;
    state.counters["peak_mb_40min"] = forty.peakKb / 1024.0;
    state.counters["peak_40min_x_4min"] = four.peakKb ? (double)forty.peakKb / four.peakKb : 0;
    state.counters["audio_minutes_40"] = Number(forty.report, "sb_bytes_played") / 176400.0 / 60.0;
}

// Time to first sound: only the start matters, so a key stops the run.
void FirstSound(benchmark::State& state) {
    MakeDisc();
    const int speeds[] = {1, 2, 4, 8};
    double seconds[4] = {};
    for (auto _ : state)
        for (int i = 0; i < 4; i++) {
            Run r = Render("disc.cue", "VPC_KEYS=6=Esc VPC_CD_SPEED=" + std::to_string(speeds[i]));
            seconds[i] = Number(r.report, "time_to_first_sound");
        }
    for (int i = 0; i < 4; i++) state.counters["first_sound_s_" + std::to_string(speeds[i]) + "x"] = seconds[i];
    state.counters["first_sound_1x_x_4x"] = seconds[2] > 0 ? seconds[0] / seconds[2] : 0;
}

BENCHMARK(RenderFourMinutes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(FirstSound)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct Cleanup {
    ~Cleanup() {
        if (!dir.empty()) system(("rm -rf " + dir).c_str());
    }
} cleanup;

}  // namespace
