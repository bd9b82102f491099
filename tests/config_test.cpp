// The configuration reader: lines, switches, numbers, the file search.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "harness.h"
#include "src/config/settings.h"
#include "src/platform/text.h"

namespace {

// Builds the counted string the reader takes. The length is a single byte and no terminator is
// written, so callers must pass at most 255 characters.
Text T(const std::string& s) {
    Text t;
    t.len = (uint8_t)s.size();
    for (size_t i = 0; i < s.size(); i++) t.ch[i] = s[i];
    return t;
}

// One line, applied on its own to fresh settings, and the value that the named field must then
// hold.
struct LineCase {
    const char* line;
    bool fromCommandLine;
    const char* field;
    // Wider than the fields, so that -2147483648 and 65535 can both be listed without wrapping.
    long long expected;
};

// Reads a field of the global Settings by the name a case gives. A new field in kLines needs a
// branch here too, otherwise the name is reported as a test failure and 0 comes back.
long long Field(const char* name) {
    std::string n = name;
    if (n == "PlayBuffer") return Settings.PlayBuffer;
    if (n == "Ccm") return Settings.Ccm;
    if (n == "MasterVolume") return Settings.MasterVolume;
    if (n == "UseSbMixer") return Settings.UseSbMixer;
    if (n == "DisableSmartDrv") return Settings.DisableSmartDrv;
    if (n == "UseDigPak") return Settings.UseDigPak;
    if (n == "RecordBuffer") return Settings.RecordBuffer;
    if (n == "Phase") return Settings.Phase;
    if (n == "HookSoundIrq") return Settings.HookSoundIrq;
    if (n == "UsePostPendingTech") return Settings.UsePostPendingTech;
    if (n == "TimeDifferenceCheck") return Settings.TimeDifferenceCheck;
    if (n == "DirectDriverCall") return Settings.DirectDriverCall;
    if (n == "PosErrorProtection") return Settings.PosErrorProtection;
    ADD_FAILURE() << "unknown field " << name;
    return 0;
}

// An expected value equal to the default (PlayBuffer 1024, RecordBuffer 2048, Ccm 1, Phase 3)
// means the line changed nothing. Values beyond a field's range stop at its limit: 300 gives 255,
// 40000 gives 32767, 70000 gives 65535. A number too long for 32 bits is dropped instead, so
// 99999999999 leaves 2048. Hexadecimal needs a closing H: "ECH" is ECh = 236, and the CACH in
// "cache" is CACh = 3244. A minus sign is not part of the number, so -5 reads as 5.
const LineCase kLines[] = {
    {"PLAYBUFFER 2048", false, "PlayBuffer", 2048},
    {"PLAYBUFFER=2048", false, "PlayBuffer", 2048},
    {"playbuffer2048", false, "PlayBuffer", 2048},
    {"/PlayBuffer = 800h", false, "PlayBuffer", 2048},
    {"-CCM=0", true, "Ccm", 0},
    {"CCM=0", true, "Ccm", 1},  // not a switch: a track argument
    {"CCM=0", false, "Ccm", 0},
    {"MASTERVOLUME=99", false, "MasterVolume", 15},
    {"USESBMIXER=300", false, "UseSbMixer", 255},
    {"DISABLESMARTDRV=40000", false, "DisableSmartDrv", 32767},
    {"DISABLESMARTDRV=FFFF8000H", false, "DisableSmartDrv", -32768},
    {"USEDIGPAK=FFFFFFFFH", false, "UseDigPak", 0},
    {"RECORDBUFFER=FFFFFFFFH", false, "RecordBuffer", -1},
    {"RECORDBUFFER=99999999999", false, "RecordBuffer", 2048},
    {"RECORDBUFFER=2147483647", false, "RecordBuffer", 2147483647},
    {"PHASE3", false, "Phase", 3},  // token "E3": neither decimal nor hexadecimal
    {"PHASE 7", false, "Phase", 7},
    {"HOOKSOUNDIRQ", false, "HookSoundIrq", 0},              // the "H" of the key
    {"USEPOSTPENDINGTECH", false, "UsePostPendingTech", 236},  // token "ECH"
    {"CCM", false, "Ccm", 1},
    {"CCM=1 ; cache on", false, "Ccm", 3244},  // the last H is that of CACHE
    {"REM PLAYBUFFER=1", false, "PlayBuffer", 1024},
    {";PLAYBUFFER=1", false, "PlayBuffer", 1024},
    {":PLAYBUFFER=1", false, "PlayBuffer", 1024},
    {"  rem x 5", false, "PlayBuffer", 1024},
    {"- PLAYBUFFER=1", false, "PlayBuffer", 1024},  // the blank after the mark stays
    {"\t  \\timedifferencecheck -5", false, "TimeDifferenceCheck", 5},
    {"TIMEDIFFERENCECHECK=80000000H", false, "TimeDifferenceCheck", -2147483647LL - 1},
    {"UNKNOWNKEY=5", false, "PlayBuffer", 1024},
    {"", false, "PlayBuffer", 1024},
    {"DIRECTDRIVERCALL=0", false, "DirectDriverCall", 0},
    {"POSERRORPROTECTION=70000", false, "PosErrorProtection", 65535},
};

}  // namespace

TEST(Configuration, LinesAndSwitchesSetTheirFields) {
    harness::Outcome o = harness::RunOnMachine([] {
        for (const LineCase& c : kLines) {
            // Settings is global, so without the reset a value set by one case would leak into the
            // next and the cases that expect a default would fail.
            ResetSettings();
            ApplySettingLine(T(c.line), c.fromCommandLine);
            harness::Note(std::string(c.line) + " => " + std::to_string(Field(c.field)) + "\n");
        }
    });
    // Checked first, so that a crash shows its error output and not just a cut-off list of notes.
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    std::string expected;
    // Same order and format as the notes above, so a mismatch shows the offending line as text.
    for (const LineCase& c : kLines) expected += std::string(c.line) + " => " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(o.notes, expected);
}

// The body neither resets nor loads anything, so this pins the values Settings holds on entry.
// Ports are printed in hexadecimal, the rest in decimal, and the order of the arguments must match
// the expected string.
TEST(Configuration, DefaultsWithoutFileOrSwitches) {
    harness::Outcome o = harness::RunOnMachine([] {
        SettingsRecord& s = Settings;
        char buf[512];
        snprintf(buf, sizeof buf,
                 "%d %d %d %d|%x %x %x|%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
                 s.Irqs[0], s.Irqs[1], s.Irqs[2], s.Irqs[3], s.Ports[0], s.Ports[1], s.Ports[15], s.Phase,
                 (int)s.TimeDifferenceCheck, s.DataLoopCheck, s.CdSubunit, s.PosErrorProtection,
                 s.PosErrorTestDepth, s.Ccm, s.ActOnCdReadError, s.MasterVolume, s.DisableSmartDrv,
                 s.DirectDriverCall, s.BearableErrorLevel, (int)s.RecordBuffer, (int)s.FastStartBuffer,
                 (int)s.PlayBuffer, s.UseDigPak, s.UseSbMixer, s.LoadDigPak, s.VerifyDmaCycling,
                 s.UsePostPendingTech, s.HookSoundIrq);
        harness::Note(buf);
    });
    EXPECT_EQ(o.notes, "11 12 10 15|350 250 3f0|3 0 1 0 2 100 1 0 15 1 1 1000 2048 512 1024 0 2 1 1 0 1");
}

// New numbers go to the front and push the oldest entries off the end. IRQs 11 12 10 15 become 5 7
// 11 12, and port 3F0, last by default, gives way to 3B0.
TEST(Configuration, PortAndIrqListsTakeTheLineInWrittenOrder) {
    harness::Outcome o = harness::RunOnMachine([] {
        ApplySettingLine(T("PORT=220,240"), false);
        ApplySettingLine(T("IRQ 5 7"), false);
        char buf[128];
        snprintf(buf, sizeof buf, "%x %x %x %x %x|%d %d %d %d", Settings.Ports[0], Settings.Ports[1],
                 Settings.Ports[2], Settings.Ports[3], Settings.Ports[15], Settings.Irqs[0], Settings.Irqs[1],
                 Settings.Irqs[2], Settings.Irqs[3]);
        harness::Note(buf);
    });
    // decimal 220 and 240 (DCh, F0h) ahead of the fourteen oldest entries
    EXPECT_EQ(o.notes, "dc f0 350 250 3b0|5 7 11 12");
}

// Each successful call takes the last number and cuts the line before it: 3FH gives 63, then 12,
// and "A " remains with its blank.
TEST(Configuration, TakeTrailingNumberReadsBackwardsAndShortensTheLine) {
    harness::Outcome o = harness::RunOnMachine([] {
        Text line = T("A 12 3FH");
        int32_t v = -7;
        while (TakeTrailingNumber(line, v)) harness::Note(std::to_string(v) + ",");
        harness::Note("[" + std::string(line.ch, line.len) + "]");
        Text none = T("NO NUMBER");
        // With no digit and no H in the text the call returns false and leaves the line whole.
        harness::Note(TakeTrailingNumber(none, v) ? "read" : "none");
        harness::Note("[" + std::string(none.ch, none.len) + "]");
    });
    EXPECT_EQ(o.notes, "63,12,[A ]none[NO NUMBER]");  // "A" is neither a digit nor "H"
}

// The second line holds no number, so nothing is stored: the hook count stays at 1 and the subunit
// keeps its 1.
TEST(Configuration, CdSubunitRunsTheHookOnlyWhenStored) {
    harness::Outcome o = harness::RunOnMachine([] {
        // Static, so that the hook's lambda can count without a capture.
        static int calls;
        calls = 0;
        Settings.SelectCdDriveHook = [] { calls++; };
        ApplySettingLine(T("CDSUBUNIT=1"), false);
        ApplySettingLine(T("CDSUBUNIT"), false);
        harness::Note(std::to_string(calls) + " " + std::to_string(Settings.CdSubunit));
    });
    EXPECT_EQ(o.notes, "1 1");
}

// The small Cyrillic letters lie in two runs with different distances to their capitals: A0h-AFh
// move down by 20h, E0h-EFh by 50h. Both ends of each run are tried, and F0h, just past the
// second, must stay.
TEST(Configuration, UpperCasingCoversCodePage866) {
    harness::Outcome o = harness::RunOnMachine([] {
        Text t = T("az\xA0\xAF\xE0\xEF\xF0");
        UpperCaseText(t);
        harness::Note(std::string(t.ch, t.len));
    });
    EXPECT_EQ(o.notes, "AZ\x80\x8F\x90\x9F\xF0");
}

namespace {

// Writes in binary mode, so that the CR, LF and Ctrl-Z bytes reach the reader exactly as given.
// The directory must already exist.
std::string WriteConfig(const std::string& dir, const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
}

}  // namespace

TEST(Configuration, FileIsFoundCaseInsensitivelyAndSwitchesOverrideIt) {
    std::string dir = harness::TempDir();
    // The name on disk is all lower case, unlike the one asked for below.
    WriteConfig(dir, "vesko.cfg", "PLAYBUFFER=100\r\nCCM=0\r\nMASTERVOLUME 3\r\n");
    harness::Outcome o = harness::RunOnMachine(
        [] {
            LoadSettings("VESKO.Cfg");
            harness::Note(std::to_string(Settings.PlayBuffer) + " " + std::to_string(Settings.Ccm) + " " +
                          std::to_string(Settings.MasterVolume));
        },
        {{"VPC_DRIVE_C", dir}}, " 3 /MASTERVOLUME=9 CCM=5");
    // The volume 3 from the file gives way to the switch's 9. "CCM=5" has no switch mark and
    // counts as a track argument, so the file's 0 stands.
    EXPECT_EQ(o.notes, "100 0 9");
}

// Drive C is empty and the path leads nowhere, which leaves the program directory as the only
// place holding the file.
TEST(Configuration, FileInProgramDirectoryIsFound) {
    std::string cdir = harness::TempDir(), pdir = harness::TempDir();
    WriteConfig(pdir, "VESKO.CFG", "PLAYBUFFER=77\n");
    harness::Outcome o = harness::RunOnMachine(
        [] {
            LoadSettings("VESKO.Cfg");
            harness::Note(std::to_string(Settings.PlayBuffer));
        },
        {{"VPC_DRIVE_C", cdir}, {"VPC_PROGRAM_DIR", pdir}, {"VPC_PATH", "C:\\NOWHERE"}});
    EXPECT_EQ(o.notes, "77");
}

// The file exists but is locked. LoadSettings returns false, and Ccm stays at its default 1
// although the command line says 0. The message repeats the name as the caller spelled it.
TEST(Configuration, UnopenableFileIsReportedAndSwitchesAreNotApplied) {
    std::string dir = harness::TempDir();
    WriteConfig(dir, "VESKO.Cfg", "PLAYBUFFER=100\n");
    harness::Outcome o = harness::RunOnMachine(
        [] {
            bool ok = LoadSettings("VESKO.Cfg");
            harness::Note(std::string(ok ? "true " : "false ") + std::to_string(Settings.Ccm) + " " +
                          std::to_string(Settings.PlayBuffer));
        },
        {{"VPC_DRIVE_C", dir}, {"VPC_LOCKED", "C:\\VESKO.CFG"}}, " -CCM=0");
    EXPECT_EQ(o.notes, "false 1 1024");
    EXPECT_EQ(o.dosOut, "Can't open \"VESKO.Cfg\"\r\n");
}

TEST(Configuration, GarbageAndOverlongLinesNeverCrashTheReader) {
    std::string dir = harness::TempDir();
    std::string content;
    // 7919 is odd, so the low byte runs through all 256 values, line ends included, sixteen times
    // over.
    for (int i = 0; i < 4096; i++) {  // binary garbage, without the end-of-file mark
        char c = (char)((i * 7919) & 0xFF);
        // A Ctrl-Z here would end the file before the lines appended below are reached.
        content.push_back(c == 0x1A ? 0x1B : c);
    }
    content += "\n" + std::string(600, 'X') + "PLAYBUFFER=5\n";  // cut to 255 characters: no key survives
    // The key takes 11 characters, so 244 nines are left after the cut, far more than 32 bits can
    // hold.
    content += "PLAYBUFFER=" + std::string(300, '9') + "\n";       // cut inside the number
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // C's of CCM would join it.
    content += "CCM=7\x1A" "CCM=9\n";                                // Ctrl-Z ends the file
    WriteConfig(dir, "VESKO.Cfg", content);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            bool ok = LoadSettings("VESKO.Cfg");
            harness::Note(std::string(ok ? "true " : "false ") + std::to_string(Settings.Ccm));
        },
        {{"VPC_DRIVE_C", dir}});
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    // A 7 shows that the reader got past the garbage and the long lines, and stopped at the mark
    // before CCM=9.
    EXPECT_EQ(o.notes, "true 7");
}
