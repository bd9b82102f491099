// The whole program against odd outside input: machine settings out of
// their range, pipes where files should be, a DIG.INI that names no driver,
// track numbers beyond 8 bits and unknown configuration keys.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

using harness::Played;

using harness::Play;

// Drive C: and the program's directory, empty, and no PATH to search.
harness::Env Directories(const std::string& c, const std::string& program) {
    return {{"VPC_DRIVE_C", c}, {"VPC_PROGRAM_DIR", program}, {"VPC_PATH", "C:\\NOWHERE"}};
}

}  // namespace

TEST(MachineSettings, ValuesOutsideTheirRangeAreOneLineMachineErrors) {
    struct Case {
        const char* name;
        const char* value;
        const char* message;  // after "vpc: "
    } cases[] = {
        {"VPC_KEYS", "nan=a", "VPC_KEYS bad time (seconds from 0 to 86400): nan=a"},
        {"VPC_KEYS", "inf=a", "VPC_KEYS bad time (seconds from 0 to 86400): inf=a"},
        {"VPC_KEYS", "1e11=a", "VPC_KEYS bad time (seconds from 0 to 86400): 1e11=a"},
        {"VPC_KEYS", "=a", "VPC_KEYS bad time (seconds from 0 to 86400): =a"},
        {"VPC_KEYS", "-0.5=a", "VPC_KEYS bad time (seconds from 0 to 86400): -0.5=a"},
        {"VPC_SPEED", "1e-300", "VPC_SPEED must be fast, realtime or a speed factor from 0.001 to 1000: 1e-300"},
        {"VPC_SPEED", "nan", "VPC_SPEED must be fast, realtime or a speed factor from 0.001 to 1000: nan"},
        {"VPC_SPEED", "inf", "VPC_SPEED must be fast, realtime or a speed factor from 0.001 to 1000: inf"},
        {"VPC_CMOS_AHEAD", "9223372036854775807",
         "VPC_CMOS_AHEAD: '9223372036854775807' is not a number from -3000000000 to 3000000000"},
        {"VPC_CMOS_AHEAD", "-9223372036854775808",
         "VPC_CMOS_AHEAD: '-9223372036854775808' is not a number from -3000000000 to 3000000000"},
        {"VPC_CMOS_AHEAD", "99999999999999999999",
         "VPC_CMOS_AHEAD: '99999999999999999999' is not a number from -3000000000 to 3000000000"},
        {"VPC_CMOS_STUCK", "2", "VPC_CMOS_STUCK: '2' is not a number from 0 to 1"},
        {"VPC_MEMORY", "0", "VPC_MEMORY: '0' is not a number from 1 to 640"},
        {"VPC_MEMORY", "67108865", "VPC_MEMORY: '67108865' is not a number from 1 to 640"},
        {"VPC_SEED", "-1", "VPC_SEED: '-1' is not a number from 0 to 9223372036854775807"},
        {"VPC_WINDOWS_SLICE", "60001", "VPC_WINDOWS_SLICE: '60001' is not a number from 0 to 60000"},
        {"VPC_CLOCK", "2026-13-01 00:00:00",
         "VPC_CLOCK must be 'YYYY-MM-DD HH:MM:SS' from 1980 to 2099: 2026-13-01 00:00:00"},
        {"VPC_CLOCK", "2026-01-01 -1:00:00",
         "VPC_CLOCK must be 'YYYY-MM-DD HH:MM:SS' from 1980 to 2099: 2026-01-01 -1:00:00"},
        {"VPC_CLOCK", "99999999999-01-01 00:00:00",
         "VPC_CLOCK must be 'YYYY-MM-DD HH:MM:SS' from 1980 to 2099: 99999999999-01-01 00:00:00"},
        // Read by every machine, also where no program runs on the emulated CPU.
        {"VPC_CPU_MIPS", "abc", "VPC_CPU_MIPS: 'abc' is not a number from 0.1 to 10000"},
        {"VPC_CPU_MIPS", "0", "VPC_CPU_MIPS: '0' is not a number from 0.1 to 10000"},
        {"VPC_CPU_MIPS", "-5", "VPC_CPU_MIPS: '-5' is not a number from 0.1 to 10000"},
        {"VPC_CPU_MIPS", "1e99", "VPC_CPU_MIPS: '1e99' is not a number from 0.1 to 10000"},
        {"VPC_CPU_MIPS", "nan", "VPC_CPU_MIPS: 'nan' is not a number from 0.1 to 10000"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunVessiko("", {{c.name, c.value}});
        EXPECT_EQ(o.exitCode, 2003) << c.name << "=" << c.value;
        EXPECT_EQ(o.errors, std::string("vpc: ") + c.message + "\n") << c.name << "=" << c.value;
    }
    // The ends of the ranges are values like any other.
    harness::Outcome o = harness::RunVessiko(
        "", {{"VPC_CD", "none"}, {"VPC_KEYS", "86400=a"}, {"VPC_CMOS_AHEAD", "-3000000000"}, {"VPC_SPEED", "1000"},
                {"VPC_CPU_MIPS", "0.1"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
}

// Named pipes, devices and files larger than DOS holds in place of
// VESKO.Cfg, DIG.INI and the driver file are no files to DOS: each is
// treated as missing (opening a pipe would wait for a writer for ever,
// reading /dev/zero would never end), with one line saying why.
TEST(DosFiles, PipesDevicesAndHugeFilesAreNotFound) {
    std::string disc = fixtures::ManyTracksDisc(harness::TempDir(), 2, 40);
    struct Case {
        const char* name;
        const char* tail;
        const char* expected;  // in the transcript
    } cases[] = {
        {"VESKO.CFG", " 1", "\r\ntracks 1-end\r\n"},
        {"DIG.INI", " /USEDIGPAK=2", "Can't find DIG.INI\r\nError: Can't find sound driver SOUNDRV.COM\r\n"},
        {"SOUNDRV.COM", " /USEDIGPAK=1 /LOADDIGPAK=1", "Error: Can't find sound driver SOUNDRV.COM\r\n"},
    };
    struct Kind {
        const char* what;
        const char* why;  // the line's end
    } kinds[] = {
        {"pipe", "it is a named pipe, not a file"},
        {"device", "it is a device, not a file"},
        {"3 GB file", "it is 3.0 GB, and a DOS file holds less than 2 GB"},
    };
    for (const Kind& k : kinds)
        for (const Case& c : cases) {
            std::string cdir = harness::TempDir(), pdir = harness::TempDir();
            std::string path = cdir + "/" + c.name;
            if (std::string(k.what) == "pipe") {
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            } else if (std::string(k.what) == "device") {
                ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            } else {
                fixtures::WriteFile(path, "MZ");
                ASSERT_EQ(truncate(path.c_str(), 3ll << 30), 0);  // sparse
            }
            harness::Env env = Directories(cdir, pdir);
            env.push_back({"VPC_CD", disc});
            harness::Outcome o = harness::RunVessiko(c.tail, env);
            EXPECT_EQ(o.exitCode, 0) << k.what << " " << c.name << o.errors;
            EXPECT_NE(o.dosOut.find(c.expected), std::string::npos) << k.what << " " << c.name << "\n" << o.dosOut;
            EXPECT_EQ(o.dosOut.find("Can't open"), std::string::npos) << k.what << " " << c.name;
            // Searched in several places, told once.
            std::string dosName = std::string(c.name) == "VESKO.CFG" ? "VESKO.Cfg" : c.name;
            EXPECT_EQ(o.errors, "vpc: DOS does not show C:\\" + dosName + ": " + k.why + "\n")
                << k.what << " " << c.name;
        }
}

// VPC_PROGRAM is run only when it is a file a DOS drive can hold, and only
// as much of it is read as its header asks for.
TEST(ProgramFile, OnlyARegularFileOfADosSizeIsRun) {
    std::string dir = harness::TempDir();
    std::string pipe = dir + "/pipe.exe", huge = dir + "/huge.exe", empty = dir + "/empty.exe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    fixtures::WriteFile(huge, "MZ");
    ASSERT_EQ(truncate(huge.c_str(), 3ll << 30), 0);  // sparse
    std::string header(32, '\0');                     // a header of two paragraphs and nothing after it
    header[0] = 'M', header[1] = 'Z', header[2] = 32, header[4] = 1, header[8] = 2;
    fixtures::WriteFile(empty, header);
    struct Case {
        std::string program;
        std::string message;  // after "vpc: VPC_PROGRAM: "
    } cases[] = {
        {"/dev/zero", "cannot run the program /dev/zero: it is a device, not a file"},
        {pipe, "cannot run the program " + pipe + ": it is a named pipe, not a file"},
        {huge, "cannot run the program " + huge + ": it is 3.0 GB, and a DOS file holds less than 2 GB"},
        {dir, "cannot run the program " + dir + ": it is a directory"},
        {dir + "/missing.exe", "cannot open the program " + dir + "/missing.exe (No such file or directory)"},
        {empty, "the program " + empty + " holds no code after its header"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", "none"}, {"VPC_PROGRAM", c.program}});
        EXPECT_EQ(o.exitCode, 2003) << c.program;
        EXPECT_EQ(o.errors, "vpc: VPC_PROGRAM: " + c.message + "\n") << c.program;
    }
}

// A DIG.INI that names a text file: the file is loaded, warned about, never
// entered, and the program goes on without a driver.
TEST(DosFiles, DigIniNamingAFileThatIsNoDriverIsNotCalled) {
    std::string cdir = harness::TempDir(), pdir = harness::TempDir();
    fixtures::WriteFile(cdir + "/DIG.INI", "DRIVER README.TXT\n");
    fixtures::WriteFile(cdir + "/README.TXT", std::string(300, 'x') + "\r\nnot a driver\r\n");
    harness::Env env = Directories(cdir, pdir);
    env.push_back({"VPC_CD", fixtures::ManyTracksDisc(harness::TempDir(), 2, 40)});
    harness::Outcome o = harness::RunVessiko("/USEDIGPAK=2", env);
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.errors, "");
    EXPECT_NE(o.dosOut.find("\r\nWarning: Invalid driver loaded (no/wrong signature).\r\n"
                            "Error: Failed to initialize sound driver\r\n"),
              std::string::npos)
        << o.dosOut;
    EXPECT_EQ(harness::ReportNumber(o.report, "ail3_calls"), -1);
}

// Numbers above 255 stay above every track: they mean the last one, as 100
// does, and are announced as written.
TEST(TrackArguments, NumbersBeyondEightBitsMeanTheLastTrack) {
    std::vector<fixtures::TrackSpec> tracks = {{false, 40}, {false, 50}, {false, 60}};
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), tracks);
    struct Case {
        const char* args;
        int first, last;
        const char* announced;
    } cases[] = {
        {"258", 3, 3, "tracks 258-end"},
        {"2-258", 2, 3, "tracks 2-258"},
        {"$101-1", 3, 3, "tracks 257-end"},
        {"100", 3, 3, "tracks 100-end"},
    };
    for (const Case& c : cases) {
        Played p = Play(disc.cue, c.args);
        ASSERT_EQ(p.outcome.exitCode, 0) << c.args << p.outcome.errors;
        EXPECT_NE(p.outcome.console.find(std::string("\r\n") + c.announced + "\r\n"), std::string::npos) << c.args;
        EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, c.first, c.last)) << c.args;
    }
}

// Keys the program does not know are passed over without a word: the run is
// the same as without the file.
TEST(Configuration, UnknownKeysInTheFileAreIgnored) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 40}, {false, 30}});
    std::string with = harness::TempDir(), without = harness::TempDir(), pdir = harness::TempDir();
    fixtures::WriteFile(with + "/VESKO.Cfg", "LOUDNESS=9\nSOUNDCARD SB16\nFOO\nXPLAYBUFFER=1\n");
    Played a = Play(disc.cue, "", Directories(with, pdir));
    Played b = Play(disc.cue, "", Directories(without, pdir));
    ASSERT_EQ(a.outcome.exitCode, 0) << a.outcome.errors;
    EXPECT_EQ(a.outcome.console, b.outcome.console);
    EXPECT_TRUE(fixtures::SameAudio(a.audio, disc, 1, 2));
    EXPECT_TRUE(fixtures::SameAudio(a.audio, b.audio));
}
