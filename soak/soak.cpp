// The fault soak: the whole program on the virtual PC over a matrix of drive
// speeds, displaced reads, the drive's read buffer, bad sectors, out-of-order
// reading, overlap sizes and output paths, each cell on a short range of the
// demo disc, several cells at a time in child processes. Every cell must end
// cleanly (" done"), give the heap back as it found it, and, wherever its
// faults allow, play the disc's audio exactly after the first block's
// displacement. Prints a table and exits 1 when any cell falls short.
//
//   vessiko_soak [--slice] [--jobs N] [--cells LIST] [--keep DIR] [--verbose]
//
// --slice runs a dozen cells that between them take every value of every
// dimension (the check that make test runs); --cells runs the cells of the
// full matrix with the given numbers (as the table shows them); --keep DIR
// runs the cells in DIR (made if missing) and keeps every cell's console,
// report and screen there, so that two builds' runs can be compared file by
// file (diff -r) apart from the drivers, the disc and the scripts.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "src/cdcache/cdcache.h"
#include "src/platform/platform.h"
#include "tools/driverimage.h"
#include "vpc/disc.h"
#include "vpc/machine.h"

void ProgramMain();

namespace {

// ---- the matrix ----

const char* const kSpeeds[] = {"0.5", "1", "1.2", "4"};
const int kSpeedTenths[] = {5, 10, 12, 40};
const char* const kJitters[] = {"0", "2348", "4700@0.3"};
const long kJitterBytes[] = {0, 2348, 4700};
const int kBuffers[] = {0, 32};
const int kCcms[] = {0, 1};
const int kOverlaps[] = {0, 2, 4};
enum Path { kDirect, kBackFill, kPostPending, kAil3, kPaths };
const char* const kPathNames[] = {"direct", "DigPak back-fill", "DigPak post-pending", "AIL 3"};
const char* const kPathConfig[] = {"USEDIGPAK=0\n", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=0\n",
                                   "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "USEDIGPAK=2\n"};

struct Cell {
    int number;
    int speed, jitter, buffer, bad, ccm, overlap, path;  // indices into the tables
};

// Allowed to be exact after the shift: no bad sector, the displacement of two
// consecutive reads within the overlap's reach, and the reads out of order
// wherever the drive's buffer could serve a block's overlap.
bool FaultsAllowExactness(const Cell& c) {
    long reach = kOverlaps[c.overlap] * 2352L - 4;
    return !c.bad && 2 * kJitterBytes[c.jitter] <= (reach < 0 ? 0 : reach) && (kBuffers[c.buffer] == 0 || kCcms[c.ccm]);
}

// And the card must never have run dry, which nothing can mend. Of each
// 27-sector block only 27 - P sectors are new: where they come at least as
// fast as the card plays them, the drive keeps up. A post-pending driver
// that runs dry waits for the next block and plays nothing meanwhile. On the
// direct path the card plays the range's length exactly unless it ran dry:
// then it played a half of silence (or, replayed, of older audio, which
// the card counts) for each the feeder could not fill, and the stream is
// longer than the range. The other driver paths pad their last block, so
// those are judged only where the drive keeps up.
bool DriveKeepsUp(const Cell& c) { return kSpeedTenths[c.speed] * (27 - kOverlaps[c.overlap]) >= 10 * 27; }

// In digital silence every shift matches, so a join there cannot be placed:
// with displaced reads and an overlap to search, the stream re-aligns there
// by up to the overlap's reach. That is inaudible but not exact, and until
// the report counts such re-alignments (silent_realignments, with
// exact_after_shift judged piecewise across them) a range holding silence
// is not judged where its reads are displaced.
bool SilenceAllowsExactness(const Cell& c, bool silentRange, bool realignmentsCounted) {
    return !silentRange || realignmentsCounted || kJitterBytes[c.jitter] == 0 || kOverlaps[c.overlap] == 0;
}

bool ExactDue(const Cell& c, long underruns, bool longerThanRange, bool silentRange, bool realignmentsCounted) {
    if (!FaultsAllowExactness(c) || !SilenceAllowsExactness(c, silentRange, realignmentsCounted)) return false;
    if (DriveKeepsUp(c) || c.path == kPostPending) return true;
    return c.path == kDirect && underruns == 0 && !longerThanRange;
}

std::vector<Cell> FullMatrix() {
    std::vector<Cell> cells;
    int n = 0;
    for (int path = 0; path < kPaths; path++)
        for (int speed = 0; speed < 4; speed++)
            for (int jitter = 0; jitter < 3; jitter++)
                for (int buffer = 0; buffer < 2; buffer++)
                    for (int ccm = 0; ccm < 2; ccm++)
                        for (int overlap = 0; overlap < 3; overlap++)
                            for (int bad = 0; bad < 2; bad++)
                                cells.push_back({n++, speed, jitter, buffer, bad, ccm, overlap, path});
    return cells;
}

const Cell* FindCell(const std::vector<Cell>& all, const Cell& want) {
    for (const Cell& c : all)
        if (c.speed == want.speed && c.jitter == want.jitter && c.buffer == want.buffer && c.bad == want.bad &&
            c.ccm == want.ccm && c.overlap == want.overlap && c.path == want.path)
            return &c;
    return nullptr;
}

// A dozen cells that between them take every value of every dimension, with
// judged and unjudged ones, and the cells that once fell short: a drive
// barely as fast as the card, where the last block is read while the cache
// is all but empty, and a post-pending driver fed by a drive slower than it
// plays.
std::vector<Cell> Slice(const std::vector<Cell>& all) {
    std::vector<Cell> want;
    for (int i = 0; i < 12; i++)
        want.push_back({0, i % 4, i % 3, i % 2, i % 5 == 4, (i / 2) % 2, (i + i / 3) % 3, (i + i / 4) % 4});
    //            speed jitter buffer bad ccm P path
    want.push_back({0, 1, 1, 0, 0, 1, 2, kDirect});
    want.push_back({0, 1, 2, 0, 0, 0, 2, kDirect});
    want.push_back({0, 0, 0, 0, 0, 0, 1, kPostPending});
    want.push_back({0, 0, 1, 1, 0, 1, 2, kPostPending});
    std::vector<Cell> slice;
    for (const Cell& w : want)
        if (const Cell* c = FindCell(all, w)) slice.push_back(*c);
    return slice;
}

// ---- the disc: the demo disc's image cut into short tracks ----

struct SoakDisc {
    std::string cue;
    std::vector<uint32_t> start, length;  // per track (index 0 = track 1), HSG sectors
    std::vector<bool> silent;             // the track holds a stretch of digital silence
    std::vector<int> playable;            // the tracks cells play
};

constexpr uint32_t kTrackSectors = 450;  // 6 s

// Whether any sector of the image from `from` to `to` is all zero.
bool HoldsSilence(FILE* image, uint32_t from, uint32_t to) {
    std::vector<uint8_t> sector(2352);
    for (uint32_t s = from; s < to; s++) {
        if (fseek(image, (long)s * 2352, SEEK_SET) != 0 || fread(sector.data(), 1, sector.size(), image) != sector.size())
            return false;
        bool zero = true;
        for (uint8_t b : sector) zero = zero && b == 0;
        if (zero) return true;
    }
    return false;
}

// The demo disc's audio runs from sector 750 to its end, here in tracks of
// 6 s. One of them holds the silent stretch stored before the demo disc's
// fourth track (sectors 5025 to 5100).
SoakDisc MakeDisc(const std::string& dir) {
    std::string bin = std::string(VESSIKO_BUILD_DIR) + "/demo/demo.bin";
    struct stat st;
    FILE* image = fopen(bin.c_str(), "rb");
    if (stat(bin.c_str(), &st) != 0 || !image) {
        fprintf(stderr, "soak: no demo disc at %s\n", bin.c_str());
        exit(2);
    }
    uint32_t sectors = (uint32_t)(st.st_size / 2352);
    std::vector<uint32_t> bounds = {0, 600, 750};
    for (uint32_t s = 750 + kTrackSectors; s + 150 <= sectors; s += kTrackSectors) bounds.push_back(s);
    SoakDisc d;
    std::string cue = "FILE \"" + bin + "\" BINARY\n";
    for (size_t t = 0; t < bounds.size(); t++) {
        uint32_t from = bounds[t], to = t + 1 < bounds.size() ? bounds[t + 1] : sectors;
        char line[128];
        snprintf(line, sizeof line, "  TRACK %02d %s\n    INDEX 01 %s\n", (int)t + 1, t == 0 ? "MODE1/2352" : "AUDIO",
                 vpc::MsfText(from).c_str());
        cue += line;
        d.start.push_back(from);
        d.length.push_back(to - from);
        d.silent.push_back(from >= 750 && HoldsSilence(image, from, to));
        if (from >= 750) d.playable.push_back((int)t + 1);
    }
    fclose(image);
    d.cue = dir + "/soak.cue";
    FILE* f = fopen(d.cue.c_str(), "w");
    if (!f || fputs(cue.c_str(), f) < 0 || fclose(f) != 0) {
        fprintf(stderr, "soak: cannot write %s\n", d.cue.c_str());
        exit(2);
    }
    return d;
}

int TrackOf(const SoakDisc& disc, const Cell& c) { return disc.playable[(size_t)c.number % disc.playable.size()]; }

// ---- one cell, in a child process ----

// The heap as the program leaves it: measured when it first asks MSCDEX for
// its drives (start-up, right after its heap and request area exist) and
// when it exits. The overlap check's reference sector is kept for the
// program's life; everything else must have been given back.
uint32_t heapAtStart = 0, heapAtExit = 0, keptAtExit = 0;
bool sawStart = false, sawExit = false;
FarPtr dosVector, multiplexVector;

void WatchDos(Regs& r) {
    if ((r.ax >> 8) == 0x4C && !sawExit) {
        sawExit = true;
        heapAtExit = HeapMemAvail();
        keptAtExit = IsNull(ReferenceSector) ? 0 : 2352;
    }
    vpc::CallCode(dosVector, r);
}

void WatchMultiplex(Regs& r) {
    if (r.ax == 0x1500 && !sawStart) {
        sawStart = true;
        heapAtStart = HeapMemAvail();
    }
    vpc::CallCode(multiplexVector, r);
}

void Hook(uint8_t vector, FarPtr& previous, vpc::NativeFn fn, const char* name) {
    previous = MakeFar(vpc::Read16(vector * 4u + 2), vpc::Read16(vector * 4u));
    FarPtr at = vpc::AllocNativeAddress();
    vpc::MapNative(at, fn, name);
    vpc::Write16(vector * 4u, at.off);
    vpc::Write16(vector * 4u + 2, at.seg);
}

void SoakEntry() {
    Hook(0x21, dosVector, WatchDos, "soak DOS watch");
    Hook(0x2F, multiplexVector, WatchMultiplex, "soak multiplex watch");
    ProgramMain();
}

void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) _exit(90);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

struct Outcome {
    int exitCode = -1;
    std::string console, report, errors;
    uint32_t heapStart = 0, heapEnd = 0, kept = 0;
    bool heapSeen = false;
    bool timedOut = false;
    double seconds = 0;
};

std::string Describe(const Cell& c) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s, speed %s, jitter %s, buffer %d, %s, CCM %d, P %d", kPathNames[c.path],
             kSpeeds[c.speed], kJitters[c.jitter], kBuffers[c.buffer], c.bad ? "bad sectors" : "no bad sector",
             kCcms[c.ccm], kOverlaps[c.overlap]);
    return buf;
}

std::string CellDir(const std::string& root, const Cell& c) { return root + "/cell" + std::to_string(c.number); }

// Sets up the cell's directories and environment, then runs the program in
// this (child) process and writes what it left into the cell's directory.
[[noreturn]] void RunCell(const std::string& root, const SoakDisc& disc, const Cell& c) {
    std::string dir = CellDir(root, c), cdir = dir + "/c", pdir = dir + "/p";
    mkdir(dir.c_str(), 0755);
    mkdir(cdir.c_str(), 0755);
    mkdir(pdir.c_str(), 0755);
    std::string config = kPathConfig[c.path];
    config += "CCM=" + std::to_string(kCcms[c.ccm]) + "\n";
    config += "POSERRORPROTECTION=" + std::to_string(kOverlaps[c.overlap]) + "\n";
    WriteFile(cdir + "/VESKO.Cfg", config);
    if (!driverimage::Save(pdir + "/SOUNDRV.COM", driverimage::DigPak()) ||
        !driverimage::Save(pdir + "/SB16.DIG", driverimage::Ail3(driverimage::Ail3Spec())))
        _exit(91);
    WriteFile(pdir + "/DIG.INI", "DRIVER SB16.DIG\n");
    int track = TrackOf(disc, c);
    uint32_t start = disc.start[(size_t)track - 1], length = disc.length[(size_t)track - 1];
    std::string bad = c.bad ? std::to_string(start + length / 3) + "," + std::to_string(start + 2 * length / 3 + 1) : "";
    int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    const std::pair<const char*, std::string> env[] = {
        {"VPC_CD", disc.cue},
        {"VPC_CD_SPEED", kSpeeds[c.speed]},
        {"VPC_CD_JITTER", kJitters[c.jitter]},
        {"VPC_CD_BUFFER", std::to_string(kBuffers[c.buffer])},
        {"VPC_CD_BAD", bad},
        {"VPC_SEED", std::to_string(c.number + 1)},
        {"VPC_DRIVE_C", cdir},
        {"VPC_PROGRAM_DIR", pdir},
        {"VPC_PATH", "C:\\NOWHERE"},
        {"VPC_BLASTER", "A220 I5 D1 H5 T6"},
        {"VPC_REPORT", dir + "/report.json"},
        {"VPC_SCREEN", dir + "/screen.txt"},
        {"VPC_ECHO", "0"},
        {"VPC_TERMINAL", "0"},
        {"VPC_AUDIO", "null"},
        {"VPC_SPEED", "fast"},
    };
    // The cell again, by hand: build/vessiko under the same settings, its
    // report and screen beside the ones kept, which stay as the soak left them.
    std::string again = "#!/bin/sh\n# " + Describe(c) + "\nenv";
    for (auto& e : env) {
        std::string value = e.second;
        if (value == dir + "/report.json" || value == dir + "/screen.txt")
            value = dir + "/again-" + value.substr(dir.size() + 1);
        if (!value.empty()) again += std::string(" ") + e.first + "='" + value + "'";
    }
    again += std::string(" VPC_ECHO=1 ") + VESSIKO_BUILD_DIR + "/vessiko " + std::to_string(track) + "-" + std::to_string(track) + "\n";
    WriteFile(dir + "/again.sh", again);
    for (auto& e : env) {
        if (e.second.empty())
            unsetenv(e.first);
        else
            setenv(e.first, e.second.c_str(), 1);
    }
    vpc::RunResult r = vpc::RunProgram(SoakEntry, " " + std::to_string(track) + "-" + std::to_string(track));
    WriteFile(dir + "/console.txt", r.console);
    char result[128];
    snprintf(result, sizeof result, "%d %d %u %u %u\n", r.exitCode, sawStart && sawExit ? 1 : 0, heapAtStart,
             heapAtExit, keptAtExit);
    WriteFile(dir + "/result.txt", result);
    _exit(0);
}

Outcome Collect(const std::string& root, const Cell& c) {
    std::string dir = CellDir(root, c);
    Outcome o;
    o.console = ReadFile(dir + "/console.txt");
    o.report = ReadFile(dir + "/report.json");
    o.errors = ReadFile(dir + "/stderr.txt");
    std::string result = ReadFile(dir + "/result.txt");
    int seen = 0;
    if (sscanf(result.c_str(), "%d %d %u %u %u", &o.exitCode, &seen, &o.heapStart, &o.heapEnd, &o.kept) == 5)
        o.heapSeen = seen == 1;
    return o;
}

// ---- judging ----

// The raw text of a field of the first play run ("" when absent).
std::string RunField(const std::string& report, const std::string& key) {
    size_t at = report.find("\"play_runs\": [");
    if (at == std::string::npos) return "";
    at = report.find('{', at);
    if (at == std::string::npos) return "";
    std::string run = report.substr(at, report.find('}', at) - at);
    size_t k = run.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    k += key.size() + 4;
    return run.substr(k, run.find_first_of(",}", k) - k);
}

// A top-level counter of the report (-1 when absent).
long ReportNumber(const std::string& report, const std::string& key) {
    size_t k = report.find("\n  \"" + key + "\": ");
    if (k == std::string::npos) return -1;
    return atol(report.c_str() + k + key.size() + 7);
}

size_t Count(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

struct Verdict {
    char mark;           // '=' exact after the shift, '.' ended cleanly (exactness not due), 'X' short
    std::string reason;  // what fell short
};

Verdict Judge(const SoakDisc& disc, const Cell& c, const Outcome& o) {
    std::vector<std::string> faults;
    if (o.timedOut) faults.push_back("no end in time");
    if (o.exitCode != 0) faults.push_back("exit code " + std::to_string(o.exitCode));
    if (!o.errors.empty()) faults.push_back("machine: " + o.errors.substr(0, o.errors.find('\n')));
    if (Count(o.console, " done") != 1) faults.push_back("no \" done\"");
    if (Count(o.report, "\"first_sector\"") != 1) faults.push_back("play runs: " + std::to_string(Count(o.report, "\"first_sector\"")));
    if (!o.heapSeen)
        faults.push_back("heap not measured");
    else if (o.heapEnd + o.kept != o.heapStart)
        faults.push_back("heap " + std::to_string((long)o.heapStart - (long)(o.heapEnd + o.kept)) + " bytes short");
    bool exact = RunField(o.report, "exact_after_shift") == "true";
    int track = TrackOf(disc, c);
    bool longer = atol(RunField(o.report, "bytes").c_str()) > (long)disc.length[(size_t)track - 1] * 2352;
    bool due = ExactDue(c, ReportNumber(o.report, "sb_underruns"), longer, disc.silent[(size_t)track - 1],
                        o.report.find("\"silent_realignments\"") != std::string::npos);
    if (due && !exact) faults.push_back("not exact after shift " + RunField(o.report, "shift"));
    if (!faults.empty()) {
        std::string all;
        for (auto& f : faults) all += (all.empty() ? "" : "; ") + f;
        return {'X', all};
    }
    return {due ? '=' : '.', ""};
}


double Seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Runs the cells, at most `jobs` at a time; a cell that takes longer than
// `timeout` host seconds is stopped.
std::map<int, Outcome> RunAll(const std::string& root, const SoakDisc& disc, const std::vector<Cell>& cells, int jobs,
                              double timeout) {
    struct Child {
        pid_t pid;
        const Cell* cell;
        double started;
    };
    std::map<int, Outcome> outcomes;
    std::vector<Child> running;
    size_t next = 0;
    while (next < cells.size() || !running.empty()) {
        while (next < cells.size() && (int)running.size() < jobs) {
            fflush(stdout);
            fflush(stderr);
            pid_t pid = fork();
            if (pid < 0) {
                perror("soak: fork");
                exit(2);
            }
            if (pid == 0) RunCell(root, disc, cells[next]);
            running.push_back({pid, &cells[next], Seconds()});
            next++;
        }
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done == 0) {
            double now = Seconds();
            for (Child& ch : running)
                if (now - ch.started > timeout && ch.pid > 0) {
                    kill(ch.pid, SIGKILL);
                    outcomes[ch.cell->number].timedOut = true;
                }
            usleep(2000);
            continue;
        }
        if (done < 0) break;
        for (size_t i = 0; i < running.size(); i++) {
            if (running[i].pid != done) continue;
            bool timedOut = outcomes[running[i].cell->number].timedOut;
            Outcome o = Collect(root, *running[i].cell);
            o.timedOut = timedOut;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                if (o.exitCode == -1 && WIFSIGNALED(status)) o.exitCode = 1000 + WTERMSIG(status);
            }
            o.seconds = Seconds() - running[i].started;
            outcomes[running[i].cell->number] = o;
            running.erase(running.begin() + (long)i);
            break;
        }
    }
    return outcomes;
}

void RemoveTree(const std::string& root) {
    std::string command = "rm -rf '" + root + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "soak: could not remove %s\n", root.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool slice = false, verbose = false;
    int jobs = 4;
    std::vector<int> chosen;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--slice")
            slice = true;
        else if (a == "--verbose")
            verbose = true;
        else if (a == "--jobs" && i + 1 < argc)
            jobs = atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--cells" && i + 1 < argc) {
            for (char* p = strtok(argv[++i], ","); p; p = strtok(nullptr, ",")) chosen.push_back(atoi(p));
        } else {
            fprintf(stderr, "usage: vessiko_soak [--slice] [--jobs N] [--cells N,N,...] [--keep DIR] [--verbose]\n");
            return 2;
        }
    }
    if (jobs < 1) jobs = 1;
    std::vector<Cell> all = FullMatrix(), cells;
    if (slice)
        cells = Slice(all);
    else if (!chosen.empty()) {
        for (int n : chosen)
            if (n >= 0 && (size_t)n < all.size()) cells.push_back(all[(size_t)n]);
    } else
        cells = all;

    char tmpl[] = "/tmp/vessiko-soak-XXXXXX";
    if (!keep.empty() && mkdir(keep.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(("soak: " + keep).c_str());
        return 2;
    }
    if (keep.empty() && !mkdtemp(tmpl)) {
        perror("soak: mkdtemp");
        return 2;
    }
    std::string root = keep.empty() ? std::string(tmpl) : keep;
    SoakDisc disc = MakeDisc(root);
    double t0 = Seconds();
    std::map<int, Outcome> outcomes = RunAll(root, disc, cells, jobs, 20);
    double elapsed = Seconds() - t0;

    // The table: a row per path, speed and jitter; a column per buffer,
    // CCM and overlap, two marks each (no bad sector, bad sectors).
    std::map<int, Verdict> verdicts;
    int exact = 0, clean = 0, failed = 0;
    for (const Cell& c : cells) {
        Verdict v = Judge(disc, c, outcomes[c.number]);
        verdicts[c.number] = v;
        (v.mark == '=' ? exact : v.mark == '.' ? clean : failed)++;
    }
    printf("Fault soak: %zu cells on %zu-sector ranges of the demo disc, %d at a time, %.1f s\n", cells.size(),
           (size_t)kTrackSectors, jobs, elapsed);
    printf("  = exact after the shift   . ended cleanly (exactness not due)   X fell short   (blank: not run)\n");
    printf("  columns: buffer/CCM/P, each with no bad sector then bad sectors\n");
    std::string silentTracks;
    for (size_t t = 0; t < disc.silent.size(); t++)
        if (disc.silent[t]) silentTracks += " " + std::to_string(t + 1);
    printf("  tracks holding digital silence (judged only where no read is displaced):%s\n\n",
           silentTracks.empty() ? " none" : silentTracks.c_str());
    printf("%-20s %-5s %-9s", "path", "speed", "jitter");
    for (int b = 0; b < 2; b++)
        for (int m = 0; m < 2; m++)
            for (int p = 0; p < 3; p++) printf(" %2d/%d/%d", kBuffers[b], kCcms[m], kOverlaps[p]);
    printf("\n");
    for (int path = 0; path < kPaths; path++)
        for (int speed = 0; speed < 4; speed++)
            for (int jitter = 0; jitter < 3; jitter++) {
                std::string row;
                bool any = false;
                for (int b = 0; b < 2; b++)
                    for (int m = 0; m < 2; m++)
                        for (int p = 0; p < 3; p++) {
                            std::string marks = "  ";
                            for (int bad = 0; bad < 2; bad++)
                                for (const Cell& c : cells)
                                    if (c.path == path && c.speed == speed && c.jitter == jitter && c.buffer == b &&
                                        c.ccm == m && c.overlap == p && c.bad == bad) {
                                        marks[(size_t)bad] = verdicts[c.number].mark;
                                        any = true;
                                    }
                            row += "   " + marks + "  ";
                        }
                if (any) printf("%-20s %-5s %-9s%s\n", kPathNames[path], kSpeeds[speed], kJitters[jitter], row.c_str());
            }
    printf("\n%d exact after the shift, %d ended cleanly, %d fell short\n", exact, clean, failed);
    for (const Cell& c : cells) {
        const Verdict& v = verdicts[c.number];
        const Outcome& o = outcomes[c.number];
        if (v.mark == 'X' || verbose)
            printf("cell %d (track %d%s, %s): %s%s [%.1f s]\n", c.number, TrackOf(disc, c),
                   disc.silent[(size_t)TrackOf(disc, c) - 1] ? " with silence" : "", Describe(c).c_str(),
                   v.mark == 'X' ? "" : "ok", v.reason.c_str(), o.seconds);
    }
    if (failed == 0 && keep.empty())
        RemoveTree(root);
    else if (!keep.empty())
        printf("cells' consoles, reports and screens kept in %s\n", root.c_str());
    else
        printf("cells' reports and screens kept in %s\n", root.c_str());
    return failed == 0 ? 0 : 1;
}
