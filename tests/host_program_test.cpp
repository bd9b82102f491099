// The host program as a command: what it writes to a file or a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "vpc/devices.h"
#include "vpc/machine.h"

namespace {

// Starts the built vessiko binary as a child process and compares its exit status, its captured
// streams and the files it touches with expected text. The tests go through RunCommand, which sets
// up a fixed environment, lets the caller's changes override it, executes the binary in a temp
// directory and hands back a Command. The one exception runs a machine through
// harness::RunOnMachine with the test's own standard output pointed at a file. Discs, cue sheets
// and WAVE files are built by fixtures before the command that reads them.
struct Command {
    // The program's exit status, or 1000 plus the signal number when a signal ended it. 120 and
    // 121 come from the child itself, when chdir or execv failed.
    int exitCode = -1;
    // When the streams are merged, out holds both and err stays empty.
    std::string out, err;
};

// Runs build/vessiko with the arguments and the environment changes (an
// empty value unsets), standard output and error going to files (the same
// file when merged), standard input from /dev/null.
Command RunCommand(const std::vector<std::string>& args, const harness::Env& env, bool merged = false) {
    std::string dir = harness::TempDir();
    std::string outPath = dir + "/stdout", errPath = merged ? outPath : dir + "/stderr";
    // fork copies the stdio buffers, so they are emptied first and the child holds none of the
    // test's own unwritten text.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // The child leaves this branch by execv or _exit, so it cannot return into the test runner;
    // _exit also skips the exit handlers inherited from the parent.
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Merged streams share one descriptor and so one file offset. Opening the file twice would
        // give two offsets, and the streams would overwrite each other.
        int err = merged ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Settings in the developer's shell would otherwise reach the program and change what it
        // prints.
        for (const char* name : {"VPC_ECHO", "VPC_KEYS", "VPC_REPORT", "VPC_SCREEN", "VPC_TERMINAL"}) unsetenv(name);
        // These defaults are set before the loop over env, so a case can replace them, or remove
        // one: {"VPC_CD", ""} takes the demo disc away.
        setenv("VPC_CD", "demo", 1);
        setenv("VPC_AUDIO", "null", 1);
        setenv("VPC_SPEED", "fast", 1);
        setenv("VPC_PATH", "", 1);
        for (auto& kv : env) {
            if (kv.second.empty())
                unsetenv(kv.first.c_str());
            else
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
        }
        // Relative names in the arguments, and files the program creates by relative name, belong
        // to the temp directory from here on.
        if (chdir(dir.c_str()) != 0) _exit(120);
        // argv points into the strings of args, which outlive the execv call; execv takes
        // non-const pointers, hence the casts.
        std::vector<char*> argv = {const_cast<char*>(VESSIKO_BINARY)};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search and runs after the chdir, so VESSIKO_BINARY must not depend on
        // the test's working directory.
        execv(VESSIKO_BINARY, argv.data());
        _exit(121);
    }
    int status = 0;
    // The output files are read after the child has ended, when they are complete.
    waitpid(pid, &status, 0);
    Command c;
    // Exit codes stop at 255, so 1000 plus the signal cannot be mistaken for one: a child ended by
    // signal 11 gives 1011.
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    c.out = harness::ReadFile(outPath);
    if (!merged) c.err = harness::ReadFile(errPath);
    return c;
}

// A final newline adds no empty line, while empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". Empty input gives no lines.
std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        lines.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

using harness::Count;

}  // namespace

// Compares the echoed log with the screen dump that VPC_SCREEN asks for, so the rows seen in the
// file are checked against the machine's own last screen.
TEST(ScreenEcho, ToAFileEachRowIsWrittenOnceWithItsFinalContent) {
    std::string screen = harness::TempDir() + "/screen.txt";
    Command c = RunCommand({"3"}, {{"VPC_SCREEN", screen}});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    EXPECT_LT(c.out.size(), 4096u) << "the status line is redrawn thousands of times";
    EXPECT_EQ(c.out.find('\r'), std::string::npos);
    EXPECT_EQ(Count(c.out, "Buf Lag PosErr Errors F1..F12   Mixer\n"), 1u) << c.out;
    EXPECT_EQ(Count(c.out, "F1(DAC)"), 1u) << c.out;
    // The log's last rows are the final screen, row for row.
    std::vector<std::string> log = SplitLines(c.out), rows = SplitLines(harness::ReadFile(screen));
    ASSERT_EQ(rows.size(), 25u);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();  // below the cursor
    // Must hold before the loop: log.size() - rows.size() is unsigned and would wrap if the log
    // were the shorter one.
    ASSERT_GE(log.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(TrimRight(log[log.size() - rows.size() + i]), rows[i]) << "row " << i << "\n" << c.out;
    EXPECT_NE(c.out.find("\ntracks 3-end\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(" done\n"), std::string::npos) << c.out;
}

// Both cases expect the same standard output, so the text of a machine error must not appear
// there.
TEST(ScreenEcho, ARowNotEndedIsWrittenWhenTheMachineEndsAndAnErrorGoesOnALineOfItsOwn) {
    std::string path = harness::TempDir() + "/stdout";
    struct Case {
        const char* name;
        bool error;
        const char* out;
    } cases[] = {
        {"program exit", false, "\nBuf Lag\n  6   0\n"},
        {"machine error", true, "\nBuf Lag\n  6   0\n"},
    };
    for (const Case& c : cases) {
        fflush(stdout);
        // Keeps the real standard output, so that it can be put back once the run is over;
        // descriptor 1 alone then holds the file open.
        int saved = dup(1);
        int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, 1);
        close(file);
        bool error = c.error;
        harness::Outcome o = harness::RunOnMachine(
            [error] {
                // The last row is drawn twice. The lone \r returns to column 0 and "  6" replaces
                // "  5", while the "   0" behind it stays, which makes "  6   0". No newline
                // follows, so that row is still pending when the run ends.
                const char* text = "\r\nBuf Lag\r\n  5   0\r  6";
                vpc::ConsoleFromDos(text, strlen(text));
                if (error) vpc::MachineError("jump to unmapped code at 1234:5678");
            },
            {{"VPC_ECHO", "1"}});
        // Restored before the expectations, so that a failure message goes to the test's output
        // and not into the captured file.
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(o.exitCode, error ? 2003 : 0) << c.name;
        EXPECT_EQ(harness::ReadFile(path), c.out) << c.name;
    }
}

// Both output files are named in the environment, so a machine that did start would have somewhere
// to leave audio and a report; at the end both must read as empty.
TEST(HostOptions, HelpAndVersionStartNoMachine) {
    std::string dir = harness::TempDir();
    std::string wav = dir + "/keep.wav", report = dir + "/report.json";
    harness::Env env = {{"VPC_AUDIO", "wav:" + wav}, {"VPC_REPORT", report}};
    Command help = RunCommand({"--help"}, env);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.compare(0, 15, "Usage: vessiko "), 0) << help.out;
    for (const char* part : {"VPC_CD=", "VPC_AUDIO=", "VPC_SPEED=", "VPC_KEYS=", "VPC_REPORT=", "--version", "--toc",
                             "-CCM=0", "3-7", "album.cue"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_EQ(help.err, "");
    // It fits a terminal of 80 columns and 24 rows; -h and the DOS way to
    // ask, /?, give it too.
    std::vector<std::string> lines = SplitLines(help.out);
    EXPECT_LE(lines.size(), 24u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
    for (const char* same : {"-h", "/?"}) {
        // The track number in front shows that the request for help wins over an argument that
        // would otherwise play something.
        Command other = RunCommand({"3", same}, env);
        EXPECT_EQ(other.exitCode, 0) << same;
        EXPECT_EQ(other.out, help.out) << same;
    }
    // The version is the one the program's banner shows.
    Command version = RunCommand({"--version"}, env);
    EXPECT_EQ(version.exitCode, 0);
    // Gives the banner to compare with. Its exit code is not checked, as only the text matters
    // here.
    Command banner = RunCommand({}, {{"VPC_MSCDEX", "absent"}});
    size_t at = banner.out.find("=== Vessiko ");
    ASSERT_NE(at, std::string::npos) << banner.out;
    // 12 is the length of "=== Vessiko "; the version runs from there to the next space.
    std::string v = banner.out.substr(at + 12, banner.out.find(' ', at + 12) - at - 12);
    // 8 is the length of "Vessiko ". The space after the version is compared too, so 1.2 would not
    // pass for 1.23.
    EXPECT_EQ(version.out.compare(0, 8 + v.size() + 1, "Vessiko " + v + " "), 0) << version.out << " vs " << v;
    EXPECT_EQ(harness::ReadFile(wav), "");
    EXPECT_EQ(harness::ReadFile(report), "");
}

TEST(HostOptions, TracksSettingsAndOtherWordsReachTheProgramUnchanged) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 40}, {false, 40}});
    Command c = RunCommand({"abc", "-CCM=0", "/ccm=1", "\\PosErrorProtection=4", "-4", "2-2"}, {{"VPC_CD", disc.cue}});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    // abc as the program reads an argument that is no number, each setting
    // as a run of the whole disc, -4 as the range 0-4
    EXPECT_EQ(Count(c.out, "\ntracks 0-0\n"), 4u) << c.out;
    // The range is printed as asked for, although the disc has two tracks.
    EXPECT_NE(c.out.find("\ntracks 0-4\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("\ntracks 2-2\n"), std::string::npos) << c.out;
}

TEST(HostOptions, AnUnknownOptionPrintsTheUsageAndExitsWith2) {
    std::string dir = harness::TempDir(), wav = dir + "/keep.wav";
    // Opening the file for output would truncate it, so the old content at the end shows that no
    // audio output was started.
    fixtures::WriteFile(wav, "kept");
    std::string usage = RunCommand({"--help"}, {}).out;
    // Several are near misses of accepted forms: --tocs and --help=1 resemble real options, -XYZ=1
    // has the shape of a setting, and /3 that of a number.
    for (const char* option : {"-v", "--verbose", "--tocs", "--", "-", "/x", "-XYZ=1", "/3", "--help=1"}) {
        // The option stands between two valid tracks. Empty standard output then shows that the
        // arguments were checked before track 3 began.
        Command c = RunCommand({"3", option, "2"}, {{"VPC_AUDIO", "wav:" + wav}});
        EXPECT_EQ(c.exitCode, 2) << option;
        EXPECT_EQ(c.out, "") << option;
        EXPECT_EQ(c.err, std::string("vessiko: unknown option '") + option + "'\n\n" + usage) << option;
    }
    EXPECT_EQ(harness::ReadFile(wav), "kept");
}

TEST(HostOptions, ACueSheetArgumentIsTheDisc) {
    std::string dir = harness::TempDir(), wav = dir + "/out.wav";
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{false, 40}, {false, 30}});
    // VPC_CD has to be unset here, since RunCommand's default names the demo disc and the sheet
    // would be a second one.
    Command c = RunCommand({disc.cue, "2-2"}, {{"VPC_CD", ""}, {"VPC_AUDIO", "wav:" + wav}});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(Count(c.out, "\ntracks "), 1u) << "the sheet reached the program: " << c.out;
    EXPECT_NE(c.out.find("\ntracks 2-2\n"), std::string::npos) << c.out;
    EXPECT_TRUE(fixtures::SameAudio(fixtures::WavData(wav), disc, 2, 2));
    // --toc asks the same drive.
    Command toc = RunCommand({"--toc", disc.cue}, {{"VPC_CD", ""}});
    EXPECT_EQ(toc.exitCode, 0) << toc.err;
    EXPECT_NE(toc.out.find("Drive D: tracks 1 to 2\n"), std::string::npos) << toc.out;
    // A sheet that is not there is the disc too, and says why it cannot be played.
    Command missing = RunCommand({dir + "/albun.CUE"}, {{"VPC_CD", ""}});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_EQ(missing.err, "vpc: drive D: cannot open the cue sheet " + dir + "/albun.CUE (No such file or directory)\n");
    struct Case {
        std::vector<std::string> args;
        harness::Env env;
        std::string err;
    } cases[] = {
        {{disc.cue}, {{"VPC_CD", "demo"}}, "the disc is named twice, " + disc.cue + " and VPC_CD=demo; give one of them"},
        {{disc.cue}, {{"VPC_CD", ""}, {"VPC_CD_D", "none"}},
         "the disc is named twice, " + disc.cue + " and VPC_CD_D=none; give one of them"},
        {{disc.cue, "3", "b.cue"}, {{"VPC_CD", ""}}, "two discs named, " + disc.cue + " and b.cue; the drive holds one"},
    };
    for (const Case& k : cases) {
        Command e = RunCommand(k.args, k.env);
        EXPECT_EQ(e.exitCode, 2) << k.err;
        EXPECT_EQ(e.out, "");
        // Just the first line is compared; whatever follows it on standard error is left open.
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), "vessiko: " + k.err);
    }
}

TEST(HostOptions, TocListsTheTracksAsTheDriveReportsThem) {
    std::string dir = harness::TempDir();
    // Lengths are in CD frames, 75 to a second, and track 1 starts at 00:02:00. Its 300 frames are
    // 4 seconds, so track 2 starts at 00:06:00; 400 frames are 5 seconds and 25 frames, so track 3
    // starts at 00:11:25; 1275 frames are 17 seconds, which puts the lead-out at 00:28:25.
    fixtures::Disc disc = fixtures::MakeDisc(dir, {{true, 300}, {false, 400}, {false, 1275}});
    std::string wav = dir + "/keep.wav";
    fixtures::WriteFile(wav, "kept");
    Command c = RunCommand({"--toc"}, {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.out,
              "Drive D: tracks 1 to 3\n"
              "track  type   start     length\n"
              "    1  data   00:02:00  00:04:00\n"
              "    2  audio  00:06:00  00:05:25\n"
              "    3  audio  00:11:25  00:17:00\n"
              "lead-out      00:28:25\n");
    EXPECT_EQ(harness::ReadFile(wav), "kept");
    // With the sheet's CD-TEXT: the disc's title and performer, each track's
    // title, and its performer where it is not the disc's.
    fixtures::WriteFile(dir + "/text.cue",
                        "PERFORMER \"The Band\"\nTITLE \"The Album\"\nFILE disc.bin BINARY\n"
                        "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"The Band\"\n    INDEX 01 00:04:00\n"
                        "  TRACK 03 AUDIO\n    TITLE \"Three, Live\"\n    PERFORMER \"A Guest\"\n    INDEX 01 00:09:25\n");
    // This sheet describes the same disc.bin, so the times match the first listing. Its INDEX
    // times count from the start of the file, 2 seconds below the printed ones.
    Command text = RunCommand({"--toc", dir + "/text.cue"}, {{"VPC_CD", ""}});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              "Drive D: tracks 1 to 3\n"
              "title      The Album\n"
              "performer  The Band\n"
              "track  type   start     length    title\n"
              "    1  data   00:02:00  00:04:00\n"
              "    2  audio  00:06:00  00:05:25  Two\n"
              "    3  audio  00:11:25  00:17:00  Three, Live (A Guest)\n"
              "lead-out      00:28:25\n");
    // A drive without a disc is an answer, on standard output with exit code 1. Failing to ask the
    // drive at all goes to standard error with exit code 3.
    struct Case {
        harness::Env env;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {{{"VPC_CD", "none"}}, 1, "Drive D: holds no disc it can read (request status 8102h)\n", ""},
        {{{"VPC_MSCDEX", "absent"}}, 3, "", "vpc: --toc: MSCDEX is not installed (VPC_MSCDEX=absent)\n"},
        {{{"VPC_CD", dir + "/missing.cue"}}, 3, "", "vpc: drive D: cannot open the cue sheet "},
    };
    for (const Case& k : cases) {
        Command e = RunCommand({"--toc"}, k.env);
        EXPECT_EQ(e.exitCode, k.exitCode) << k.out << k.err;
        EXPECT_EQ(e.out, k.out);
        // err is compared as a prefix, because the rest of the cue sheet message depends on the
        // temp directory.
        EXPECT_EQ(e.err.compare(0, strlen(k.err), k.err), 0) << e.err;
    }
}

// The program links none of the host's libraries that only some runs need,
// and a run loads each the first time it needs it: a disc of raw images
// needs none of them, a WAVE file of CD audio the audio file library, one
// at another rate the resampling library too.
TEST(HostProgram, ARunLoadsOnlyTheLibrariesItNeeds) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/raw.bin", 1, 20);
    fixtures::WriteWav(dir + "/cd.wav", 2, 20, 0);
    // 0 is passed for both WAVE files; they differ in content number and in the 48000 Hz rate set
    // below.
    fixtures::WaveFormat at48;
    at48.rate = 48000;
    fixtures::WriteWav(dir + "/48k.wav", 3, 20, 0, at48);
    struct Case {
        const char* file;
        const char* type;
        // The optional libraries that must be loaded; those of the list below that are not named
        // here must be absent. libunicorn.so.2 is in no case, so it must stay out of all three
        // runs.
        std::vector<std::string> loaded;
    } cases[] = {
        {"raw.bin", "BINARY", {}},
        {"cd.wav", "WAVE", {"libsndfile.so.1"}},
        {"48k.wav", "WAVE", {"libsndfile.so.1", "libsoxr.so.0"}},
    };
    for (const Case& c : cases) {
        std::string cue = dir + "/" + c.file + ".cue";
        fixtures::WriteFile(cue, std::string("FILE ") + c.file + " " + c.type + "\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
        // LD_DEBUG=files makes the dynamic linker write its trace to standard error. The check for
        // libc.so.6 proves that the trace is there; without it, a missing trace would look like
        // libraries not loaded.
        Command run = RunCommand({cue, "1"}, {{"VPC_CD", ""}, {"VPC_ECHO", "0"}, {"LD_DEBUG", "files"}});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The dynamic linker tells each library it maps: "file=NAME [0];  needed by" or "dynamically loaded by".
        EXPECT_NE(run.err.find("file=libc.so.6 "), std::string::npos) << run.err;
        for (const char* library : {"libunicorn.so.2", "libsndfile.so.1", "libsoxr.so.0"}) {
            bool expected = std::find(c.loaded.begin(), c.loaded.end(), library) != c.loaded.end();
            // The comparison works both ways: a library loaded without need fails as much as a
            // needed one that is missing. The space after the name makes it match as a whole.
            EXPECT_EQ(run.err.find(std::string("file=") + library + " ") != std::string::npos, expected)
                << c.file << ": " << library;
        }
    }
}
