// The machine's output files: the WAV file is written beside its path and
// put in place only at the program's exit, and no output may be one of the
// files the machine reads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "vpc/audio_sink.h"
#include "vpc/machine.h"

namespace {

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
    return names;
}

size_t Lines(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

const std::string kOld = "a file the user keeps\n";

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
            EXPECT_TRUE(played == disc.Tracks(1, 1)) << played.size();
        }
        struct stat st;
        ASSERT_EQ(stat(wav.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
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
    EXPECT_TRUE(fixtures::WavData(wav) == disc.Tracks(1, 1));
}

TEST(AudioFile, AMachineErrorLeavesThePathAloneAndKeepsWhatPlayedBesideIt) {
    std::string dir = harness::TempDir();
    std::string wav = dir + "/out.wav";
    struct Case {
        size_t bytes;  // played before the error
        bool kept;     // a partial file stays beside the path
    } cases[] = {{0, false}, {4000, true}};
    for (const Case& c : cases) {
        fixtures::WriteFile(wav, kOld);
        size_t bytes = c.bytes;
        harness::Outcome o = harness::RunOnMachine(
            [bytes] {
                std::vector<uint8_t> pcm(bytes, 0x5A);
                vpc::AudioSinkPlay(vpc::AudioFormat(), pcm.data(), pcm.size());
                vpc::MachineError("jump to unmapped code at 1234:5678");
            },
            {{"VPC_AUDIO", "wav:" + wav}});
        EXPECT_EQ(o.exitCode, 2003);
        EXPECT_EQ(harness::ReadFile(wav), kOld) << c.bytes;
        std::set<std::string> names = Entries(dir);
        names.erase("out.wav");
        ASSERT_EQ(names.size(), c.kept ? 1u : 0u) << o.errors;
        if (!c.kept) {
            EXPECT_EQ(Lines(o.errors), 1u) << o.errors;
            continue;
        }
        std::string partial = dir + "/" + *names.begin();
        EXPECT_NE(o.errors.find("vpc: " + wav + " is left as it was; the audio played before the error is in " +
                                partial + "\n"),
                  std::string::npos)
            << o.errors;
        EXPECT_EQ(fixtures::WavData(partial), std::vector<uint8_t>(bytes, 0x5A));
        unlink(partial.c_str());
    }
}

TEST(AudioFile, ASignalThatEndsTheProcessLeavesThePathAloneAndNoPartialFile) {
    std::string dir = harness::TempDir();
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 3000}});
    std::string wav = dir + "/out.wav";
    for (int sig : {SIGINT, SIGTERM}) {
        fixtures::WriteFile(wav, kOld);
        std::string started = dir + "/started";
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            setenv("VPC_CD", disc.cue.c_str(), 1);
            setenv("VPC_AUDIO", ("wav:" + wav).c_str(), 1);
            setenv("VPC_SPEED", "realtime", 1);
            setenv("VPC_TERMINAL", "0", 1);
            setenv("VPC_REPORT", "", 1);
            execl(VESSIKO_BINARY, VESSIKO_BINARY, (char*)nullptr);
            _exit(121);
        }
        // The partial file exists once the machine has started.
        for (int i = 0; i < 200 && Entries(dir).size() < 4; i++) usleep(20000);
        ASSERT_EQ(Entries(dir).size(), 4u);
        usleep(200000);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(harness::ReadFile(wav), kOld);
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"disc.bin", "disc.cue", "out.wav"})) << sig;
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
