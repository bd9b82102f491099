// The machine's output files: each is written beside its path and put in
// place only when the machine ends well, and no output may be one of the
// files the machine reads or another output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "vpc/audio_sink.h"
#include "vpc/machine.h"

extern char** environ;

namespace {

// Returns the directory's names without "." and "..", or an empty set if it cannot be opened.
// Tests compare the whole set, so a leftover temporary file is noticed whatever its name.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
    return names;
}

// Counts newline characters, so an unfinished last line is not included.
size_t Lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Plainly not a WAV file, so a path that was written to cannot pass for one left alone.
const std::string kOld = "a file the user keeps\n";

// A file takes no more room on the disk than what it holds needs: what was
// taken for its writes ahead of them was given back.
bool TakesItsRoomOnly(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (uint64_t)st.st_blocks * 512 <= (uint64_t)st.st_size + 64 * 1024;
}

// A WAV file as a reader wants it: the RIFF and data lengths those of the
// file, the data whole samples.
bool ValidWav(const std::string& path) {
    std::string f = harness::ReadFile(path);
    if (f.size() < 44 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 8, "WAVEfmt ") != 0 ||
        f.compare(36, 4, "data") != 0)
        return false;
    auto le32 = [&](size_t at) {
        return (uint32_t)(uint8_t)f[at] | (uint32_t)(uint8_t)f[at + 1] << 8 | (uint32_t)(uint8_t)f[at + 2] << 16 |
               (uint32_t)(uint8_t)f[at + 3] << 24;
    };
    uint32_t data = le32(40), align = (uint8_t)f[32];
    return le32(4) + 8 == f.size() && 44 + data + (data & 1) == f.size() && align && data % align == 0;
}

// The bytes of the partial files in a directory.
uint64_t PartialBytes(const std::string& dir) {
    uint64_t n = 0;
    for (const std::string& e : Entries(dir)) {
        struct stat st;
        if (e.find(".partial-") != std::string::npos && stat((dir + "/" + e).c_str(), &st) == 0)
            n += (uint64_t)st.st_size;
    }
    return n;
}

// The host program run as a user runs it, in a process of its own: its
// settings, a file size limit, an unprivileged user (for root, permissions
// bind no other way), and a signal sent once a condition holds.
struct Launched {
    int status = 0;  // as waitpid gives it
    std::string errors;
};
struct Launch {
    harness::Env env;
    rlim_t fileLimit = RLIM_INFINITY;
    bool unprivileged = false;
    int signal = 0;
    std::function<bool()> when;

    Launched Go() const {
        int err[2];
        if (pipe(err) != 0) abort();
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err[1], 2);
            close(err[0]);
            for (bool again = true; again;) {  // the machine's settings only from the case
                again = false;
                for (char** e = environ; *e; e++)
                    if (strncmp(*e, "VPC_", 4) == 0) {
                        unsetenv(std::string(*e, (size_t)(strchr(*e, '=') - *e)).c_str());
                        again = true;
                        break;
                    }
            }
            setenv("VPC_TERMINAL", "0", 1);
            for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            struct rlimit limit = {fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(122);
            execl(VESSIKO_BINARY, VESSIKO_BINARY, (char*)nullptr);
            _exit(121);
        }
        close(err[1]);
        if (signal) {
            for (int i = 0; i < 1000 && !when(); i++) usleep(10000);
            kill(pid, signal);
        }
        Launched l;
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) l.errors.append(buf, (size_t)n);
        close(err[0]);
        waitpid(pid, &l.status, 0);
        return l;
    }
};

}  // namespace

TEST(AudioFile, ARunThatFailsAtOnceLeavesTheFileAsItWas) {
    std::string dir = harness::TempDir();
    std::string wav = dir + "/out.wav";
    fixtures::WriteFile(wav, kOld);
    harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", dir + "/missing.cue"}, {"VPC_AUDIO", "wav:" + wav}});
    EXPECT_EQ(o.exitCode, 2003) << o.errors;
    EXPECT_EQ(harness::ReadFile(wav), kOld);
    EXPECT_EQ(Entries(dir), std::set<std::string>{"out.wav"});
}

TEST(AudioFile, IsReplacedAtTheProgramsExitWhateverItsExitCode) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 60}});
    std::string wav = dir + "/out.wav";
    for (const char* mscdex : {"2.23", "absent"}) {
        fixtures::WriteFile(wav, kOld);
        chmod(wav.c_str(), 0640);
        harness::Outcome o =
            harness::RunVessiko("", {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}, {"VPC_MSCDEX", mscdex}});
        EXPECT_EQ(o.exitCode, std::string(mscdex) == "absent" ? 1 : 0) << o.errors;
        std::vector<uint8_t> played = fixtures::WavData(wav);
        if (std::string(mscdex) == "absent") {
            // Nothing played: a WAV file with an empty data chunk.
            EXPECT_EQ(harness::ReadFile(wav).size(), 44u) << mscdex;
            EXPECT_TRUE(played.empty());
        } else {
            EXPECT_TRUE(fixtures::SameAudio(played, disc, 1, 1));
        }
        struct stat st;
        ASSERT_EQ(stat(wav.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
        EXPECT_TRUE(TakesItsRoomOnly(wav)) << mscdex;
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"disc.bin", "disc.cue", "out.wav"})) << mscdex;
    }
    // Through a symbolic link, the file it names is replaced and the link stays.
    fixtures::WriteFile(wav, kOld);
    std::string link = dir + "/link.wav";
    ASSERT_EQ(symlink("out.wav", link.c_str()), 0);
    harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + link}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(fixtures::SameAudio(fixtures::WavData(wav), disc, 1, 1));
}

// A pipe cannot be written again at its start: its header gives the
// largest lengths, as for a stream of unknown length, and the played bytes
// follow it, nothing after them.
TEST(AudioFile, ToAPipeTheStreamIsTheHeaderAndThePlayedBytes) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 60}});
    std::string fifo = dir + "/fifo", got = dir + "/got";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t reader = fork();
    if (reader == 0) {
        execl("/bin/sh", "sh", "-c", ("cat " + fifo + " > " + got).c_str(), (char*)nullptr);
        _exit(121);
    }
    harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + fifo}});
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    std::string stream = harness::ReadFile(got);
    std::vector<uint8_t> track = disc.Tracks(1, 1);
    ASSERT_EQ(stream.size(), 44 + track.size());
    EXPECT_EQ(stream.compare(0, 8, std::string("RIFF\xF6\xFF\xFF\xFF", 8)), 0);
    EXPECT_EQ(stream.compare(36, 8, std::string("data\xD2\xFF\xFF\xFF", 8)), 0);
    EXPECT_EQ(memcmp(track.data(), stream.data() + 44, track.size()), 0);
}

TEST(AudioFile, AMachineErrorLeavesThePathAloneAndKeepsWhatPlayedBesideIt) {
    std::string dir = harness::TempDir();
    std::string wav = dir + "/out.wav";
    struct Case {
        size_t bytes;  // played before the error
        size_t kept;   // data bytes of the partial file beside the path (0: none)
    } cases[] = {{0, 0}, {4000, 4000}, {4003, 4000}};  // a half sample at the end goes
    for (const Case& c : cases) {
        fixtures::WriteFile(wav, kOld);
        size_t bytes = c.bytes;
        harness::Outcome o = harness::RunOnMachine(
            [bytes] {
                std::vector<uint8_t> pcm(bytes, 0x5A);
                vpc::AudioSinkPlay(vpc::AudioFormat(), pcm.data(), pcm.size());
                vpc::MachineError("jump to unmapped code at 1234:5678");
            },
            {{"VPC_AUDIO", "wav:" + wav}, {"VPC_REPORT", dir + "/report.json"}});
        EXPECT_EQ(o.exitCode, 2003);
        EXPECT_EQ(harness::ReadFile(wav), kOld) << c.bytes;
        std::set<std::string> names = Entries(dir);
        names.erase("out.wav");
        ASSERT_EQ(names.size(), c.kept ? 1u : 0u) << o.errors;  // and no report
        if (!c.kept) {
            EXPECT_EQ(o.errors, "vpc: jump to unmapped code at 1234:5678\n");
            continue;
        }
        std::string partial = dir + "/" + *names.begin();
        EXPECT_EQ(o.errors, "vpc: jump to unmapped code at 1234:5678; " + wav +
                                " is left as it was, and the audio played before the error is in " + partial + "\n");
        EXPECT_TRUE(ValidWav(partial)) << c.bytes;
        EXPECT_EQ(fixtures::WavData(partial), std::vector<uint8_t>(c.kept, 0x5A));
        EXPECT_TRUE(TakesItsRoomOnly(partial)) << c.bytes;
        unlink(partial.c_str());
    }
}

TEST(OutputFiles, ASignalEndsTheMachineAndPutsWhatPlayedInPlace) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 3000}});
    std::string wav = dir + "/out.wav", report = dir + "/report.json", screen = dir + "/screen.txt";
    std::vector<uint8_t> track = disc.Tracks(1, 1);
    struct Case {
        int sig;
        const char* name;
        bool inOrder;  // else at once
        bool exe;      // the DOS build on the emulated CPU
    } cases[] = {{SIGINT, "SIGINT", true, false},  {SIGTERM, "SIGTERM", true, false}, {SIGHUP, "SIGHUP", true, false},
                 {SIGQUIT, "SIGQUIT", false, false}, {SIGINT, "SIGINT", true, true}};
    for (const Case& c : cases) {
        for (const std::string& path : {wav, report, screen}) fixtures::WriteFile(path, kOld);
        Launch run;
        run.env = {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}, {"VPC_REPORT", report},
                   {"VPC_SCREEN", screen},   {"VPC_SPEED", "4"}};
        if (c.exe) run.env.push_back({"VPC_PROGRAM", harness::ExePath()});
        run.signal = c.sig;
        run.when = [&] { return PartialBytes(dir) > 300000; };  // some audio has reached the file
        Launched l = run.Go();
        ASSERT_TRUE(WIFSIGNALED(l.status)) << c.name << " " << l.errors;
        EXPECT_EQ(WTERMSIG(l.status), c.sig);
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"disc.bin", "disc.cue", "out.wav", "report.json", "screen.txt"}))
            << c.name;
        EXPECT_EQ(l.errors, "") << c.name;
        if (!c.inOrder) {  // every path as it was
            for (const std::string& path : {wav, report, screen}) EXPECT_EQ(harness::ReadFile(path), kOld) << c.name;
            continue;
        }
        // What the card played is a valid WAV file at the path, the report
        // and the screen dump at theirs.
        EXPECT_TRUE(ValidWav(wav)) << c.name;
        std::vector<uint8_t> played = fixtures::WavData(wav);
        EXPECT_GT(played.size(), 300000u) << c.name;
        EXPECT_LT(played.size(), track.size()) << c.name;
        EXPECT_TRUE(fixtures::SameAudioAt(played, 0, track.data(), std::min(played.size(), track.size()))) << c.name;
        std::string r = harness::ReadFile(report);
        EXPECT_NE(r.find(std::string("\"ended_by_signal\": \"") + c.name + "\""), std::string::npos) << r;
        EXPECT_GE(harness::ReportNumber(r, "audio_bytes"), (long long)played.size()) << c.name;
        EXPECT_NE(harness::ReadFile(screen).find("Vessiko"), std::string::npos) << c.name;
    }
}

TEST(OutputFiles, TwoOutputsOnOneFileAreRefusedBeforeTheMachineStarts) {
    std::string dir = harness::TempDir();
    std::string a = dir + "/a", b = dir + "/b";
    fixtures::WriteFile(a, kOld);
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    struct Case {
        harness::Env env;
        std::string message;  // after "vpc: "
    } cases[] = {
        {{{"VPC_REPORT", dir + "/new"}, {"VPC_SCREEN", dir + "/./new"}},
         "VPC_SCREEN=" + dir + "/./new is also VPC_REPORT=" + dir + "/new: write each to a file of its own"},
        {{{"VPC_REPORT", b}, {"VPC_AUDIO", "wav:" + a}},
         "VPC_AUDIO=wav:" + a + " is also VPC_REPORT=" + b + ": write each to a file of its own"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunVessiko("", c.env);
        EXPECT_EQ(o.exitCode, 2003) << c.message;
        EXPECT_EQ(o.errors, "vpc: " + c.message + "\n");
        EXPECT_EQ(o.console, "");
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"a", "b"}));
        EXPECT_EQ(harness::ReadFile(a), kOld);
    }
    // Devices are no files of their own: two outputs may go to one.
    harness::Outcome o = harness::RunVessiko(
        "", {{"VPC_CD", "none"}, {"VPC_REPORT", "/dev/null"}, {"VPC_SCREEN", "/dev/null"}, {"VPC_AUDIO", "wav:/dev/null"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
}

// Every output under every fault. A write error (a full disk, here a file
// size limit; a device that takes nothing) is one line and exit code 3,
// with every output's path as it was and the audio played so far kept
// beside the WAV path as a valid file of its own; a path that cannot be
// written at all (a read-only or missing directory, a directory) is refused
// before the machine starts.
TEST(OutputFiles, EveryOutputUnderEveryFault) {
    struct Output {
        std::string setting;
        const char* what;
        rlim_t limit;  // a file size limit it reaches first
    } outputs[] = {
        {"VPC_AUDIO", "the audio file", 100001},  // a half sample over 99956 bytes of audio
        {"VPC_REPORT", "the report", 1000},
        {"VPC_SCREEN", "the screen dump", 300},
    };
    enum Fault { kFileLimit, kFullDevice, kReadOnlyDirectory, kMissingDirectory, kDirectory };
    const char* faultNames[] = {"file size limit", "full device", "read-only directory", "missing directory",
                                "directory"};
    for (const Output& out : outputs)
        for (Fault f : {kFileLimit, kFullDevice, kReadOnlyDirectory, kMissingDirectory, kDirectory}) {
            std::string name = out.setting + ", " + faultNames[f];
            std::string base = harness::TempDir(), dir = base + "/out", ro = base + "/ro";
            ASSERT_EQ(chmod(base.c_str(), 0755), 0);  // reachable for the unprivileged run
            ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
            ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
            fixtures::Disc disc = fixtures::MakeDisc(base, {{false, 300}});
            std::map<std::string, std::string> paths = {{"VPC_AUDIO", dir + "/out.wav"},
                                                        {"VPC_REPORT", dir + "/report.json"},
                                                        {"VPC_SCREEN", dir + "/screen.txt"}};
            // Under a file size limit the outputs larger than the faulted
            // one are off (the audio file, then the report).
            if (f == kFileLimit && out.setting != "VPC_AUDIO") paths.erase("VPC_AUDIO");
            if (f == kFileLimit && out.setting == "VPC_SCREEN") paths.erase("VPC_REPORT");
            std::string& faulted = paths[out.setting];
            if (f == kFullDevice) ASSERT_EQ(symlink("/dev/full", faulted.c_str()), 0);
            if (f == kReadOnlyDirectory) faulted = ro + "/file";
            if (f == kMissingDirectory) faulted = base + "/missing/file";
            if (f == kDirectory) faulted = ro;
            std::vector<std::string> kept;  // paths whose files must stay as they were
            for (auto& p : paths)
                if (p.second != faulted || f == kFileLimit) {
                    fixtures::WriteFile(p.second, kOld);
                    chmod(p.second.c_str(), 0666);
                    kept.push_back(p.second);
                }
            Launch run;
            for (auto& p : paths) run.env.push_back({p.first, (p.first == "VPC_AUDIO" ? "wav:" : "") + p.second});
            run.env.push_back({"VPC_CD", disc.cue});
            run.unprivileged = f == kReadOnlyDirectory;
            if (f == kFileLimit) run.fileLimit = out.limit;
            std::set<std::string> before = Entries(dir);
            Launched l = run.Go();
            ASSERT_TRUE(WIFEXITED(l.status)) << name;
            EXPECT_EQ(WEXITSTATUS(l.status), 3) << name << ": " << l.errors;
            std::string setting = out.setting + "=" + (out.setting == "VPC_AUDIO" ? "wav:" : "") + faulted;
            std::string line;
            switch (f) {
                case kFileLimit: line = "cannot write " + std::string(out.what) + " " + faulted + " (File too large)"; break;
                case kFullDevice:
                    line = "cannot write " + std::string(out.what) + " " + faulted + " (No space left on device)";
                    break;
                case kReadOnlyDirectory: line = setting + ": cannot make a file in " + ro + " (Permission denied)"; break;
                case kMissingDirectory:
                    line = setting + ": cannot make a file in " + base + "/missing (No such file or directory)";
                    break;
                case kDirectory: line = setting + " is a directory: name a file in it"; break;
            }
            for (const std::string& path : kept) EXPECT_EQ(harness::ReadFile(path), kOld) << name << ": " << path;
            // Nothing beside them but the audio played before a write error.
            std::set<std::string> added;
            for (const std::string& e : Entries(dir))
                if (!before.count(e)) added.insert(e);
            // The audio file cut by the limit, or whole where the report or
            // the screen dump failed after it.
            bool cut = f == kFileLimit && out.setting == "VPC_AUDIO";
            if (cut || (f == kFullDevice && out.setting != "VPC_AUDIO")) {
                ASSERT_EQ(added.size(), 1u) << name;
                std::string partial = dir + "/" + *added.begin();
                EXPECT_EQ(l.errors, "vpc: " + line + "; " + paths["VPC_AUDIO"] +
                                        " is left as it was, and the audio played before the error is in " + partial +
                                        "\n");
                EXPECT_TRUE(ValidWav(partial)) << name;
                std::vector<uint8_t> played = fixtures::WavData(partial), track = disc.Tracks(1, 1);
                EXPECT_EQ(played.size(), cut ? 99956u : track.size()) << name;  // whole samples below the limit
                size_t n = std::min(played.size(), track.size());
                EXPECT_TRUE(fixtures::SameAudioAt(played, 0, track.data(), n)) << name;
            } else {
                EXPECT_EQ(added, std::set<std::string>()) << name;
                EXPECT_EQ(l.errors, "vpc: " + line + "\n") << name;
            }
        }
}

TEST(OutputFiles, AnOutputThatIsAnInputFileIsRefusedBeforeAnythingIsOpened) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 60}});
    std::string bin = dir + "/disc.bin";
    std::string wave = dir + "/song.wav";
    fixtures::WriteWav(wave, 3, 20, 0);
    std::string waveCue = dir + "/wave.cue";
    fixtures::WriteFile(waveCue, "FILE \"song.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    std::string hardLink = dir + "/other-name.bin";
    ASSERT_EQ(link(bin.c_str(), hardLink.c_str()), 0);
    std::string cdrive = harness::TempDir(), pdir = harness::TempDir();
    fixtures::WriteFile(cdrive + "/vesko.cfg", "CCM=1\n");
    fixtures::WriteFile(pdir + "/SOUNDRV.COM", "driver");
    fixtures::WriteFile(pdir + "/DIG.INI", "DRIVER CARD.DIG\n");
    fixtures::WriteFile(pdir + "/CARD.DIG", "driver");
    std::string program = harness::TempDir() + "/VESSIKO.EXE";  // a copy: the build's own stays safe
    fixtures::WriteFile(program, harness::ReadFile(harness::ExePath()));
    struct Case {
        const char* name;
        std::string cue, setting, path, args;
        const char* what;
    } cases[] = {
        {"image", disc.cue, "VPC_AUDIO", bin, "", "would overwrite the image file "},
        {"image by another name", disc.cue, "VPC_AUDIO", hardLink, "", "would overwrite the image file "},
        {"cue sheet", disc.cue, "VPC_AUDIO", disc.cue, "", "would overwrite the cue sheet "},
        {"wave file", waveCue, "VPC_AUDIO", wave, "", "would overwrite the image file "},
        {"configuration file", disc.cue, "VPC_AUDIO", cdrive + "/vesko.cfg", "",
         "would overwrite the program's file C:\\VESKO.CFG"},
        {"driver file", disc.cue, "VPC_AUDIO", pdir + "/SOUNDRV.COM", "",
         "would overwrite the program's file P:\\SOUNDRV.COM"},
        {"report", disc.cue, "VPC_REPORT", disc.cue, "", "would overwrite the cue sheet "},
        {"screen dump", disc.cue, "VPC_SCREEN", pdir + "/DIG.INI", "", "would overwrite the program's file P:\\DIG.INI"},
        // A file the program finds only as it runs is refused when it opens it.
        {"driver DIG.INI names", disc.cue, "VPC_AUDIO", pdir + "/CARD.DIG", "-USEDIGPAK=2",
         "would overwrite the program's file P:\\CARD.DIG"},
        {"program", disc.cue, "VPC_AUDIO", program, "", "would overwrite the program "},
        {"program as the report", disc.cue, "VPC_REPORT", program, "", "would overwrite the program "},
        {"program as the screen dump", disc.cue, "VPC_SCREEN", program, "", "would overwrite the program "},
    };
    for (const Case& c : cases) {
        std::string before = harness::ReadFile(c.path);
        std::set<std::string> entries[3] = {Entries(dir), Entries(cdrive), Entries(pdir)};
        std::string value = std::string(c.setting) == "VPC_AUDIO" ? "wav:" + c.path : c.path;
        harness::Env env = {{"VPC_CD", c.cue}, {c.setting, value}, {"VPC_DRIVE_C", cdrive}, {"VPC_PROGRAM_DIR", pdir},
                            {"VPC_PATH", "C:\\"}, {"VPC_PROGRAM", c.path == program ? program : ""}};
        harness::Outcome o = harness::RunVessiko(c.args, env);
        EXPECT_EQ(o.exitCode, 2003) << c.name;
        EXPECT_EQ(Lines(o.errors), 1u) << c.name << ": " << o.errors;
        EXPECT_EQ(o.errors.compare(0, 5, "vpc: "), 0) << c.name << ": " << o.errors;
        EXPECT_NE(o.errors.find(c.setting + "=" + value + " " + c.what), std::string::npos) << c.name << ": "
                                                                                            << o.errors;
        EXPECT_EQ(harness::ReadFile(c.path), before) << c.name;
        EXPECT_EQ(Entries(dir), entries[0]) << c.name;
        EXPECT_EQ(Entries(cdrive), entries[1]) << c.name;
        EXPECT_EQ(Entries(pdir), entries[2]) << c.name;
        if (std::string(c.name) != "driver DIG.INI names") EXPECT_EQ(o.console, "") << c.name;
    }
}
