// Sound driver loading: DIG.INI, the driver file and its image, the
// initialisation and release of DigPak and AIL 3 drivers, the program's
// start-up and shutdown with a driver, and the driver models' answers.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/config/settings.h"
#include "src/platform/platform.h"
#include "src/playback/playback.h"
#include "src/cdrom/cdrom.h"
#include "src/sounddriver/sounddriver.h"
#include "tools/driverimage.h"
#include "vpc/driver_images.h"
#include "vpc/machine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Files = std::vector<std::pair<std::string, Bytes>>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Sized(Bytes b, size_t n) {
    b.resize(n, 0xE5);
    return b;
}

// The files lie in the program's directory; the current directory (C:) is
// empty and PATH leads nowhere.
harness::Env DriverEnv(const Files& files, harness::Env extra = {}) {
    std::string pdir = harness::TempDir();
    for (auto& f : files) EXPECT_TRUE(driverimage::Save(pdir + "/" + f.first, f.second));
    harness::Env env = {{"VPC_DRIVE_C", harness::TempDir()},
                        {"VPC_PROGRAM_DIR", pdir},
                        {"VPC_PATH", "C:\\NOWHERE"},
                        {"VPC_BLASTER", "A220 I5 D1 H5 T6"}};
    for (auto& e : extra) env.push_back(e);
    return env;
}

using harness::Hex;

void NoteLoad(bool result) {
    harness::Note(std::string(result ? "loaded " : "not loaded ") + std::to_string(SoundDriver.ImageSize) + " " +
                  Hex(SoundDriver.IniIoAddr) + " " + Hex(SoundDriver.IniIrq) + " " + Hex(SoundDriver.IniDma8) + " " +
                  Hex(SoundDriver.IniDma16));
}

std::string Report(const harness::Outcome& o, const std::string& key) {
    std::string pattern = "\"" + key + "\": ";
    size_t at = o.report.find(pattern);
    if (at == std::string::npos) return "(none)";
    size_t end = o.report.find_first_of(",\n", at + pattern.size());
    if (o.report[at + pattern.size()] == '"') end = o.report.find('"', at + pattern.size() + 1) + 1;
    return o.report.substr(at + pattern.size(), end - at - pattern.size());
}

// The driver files of the DIG.INI cases: each has its own size, so the
// image size shows which one was loaded.
const Bytes kSoundrv = driverimage::DigPak();     // 288 bytes
const Bytes kSb16 = Sized(B("SB16 driver"), 100);  // 112 bytes as an image

struct IniCase {
    const char* name;
    const char* ini;  // nullptr: no DIG.INI
    const char* out;
    const char* note;
};

const IniCase kIniCases[] = {
    {"blanks after DRIVER", "DRIVER   SB16.DIG\r\n", "", "loaded 112 FFFF FFFF FFFF FFFF"},
    {"tab after DRIVER, lower case", "\tdriver\tsb16.dig\n", "", "loaded 112 FFFF FFFF FFFF FFFF"},
    {"equals sign kept in the name", "DRIVER=SB16.DIG\n", "Error: Can't find sound driver =SB16.DIG\r\n",
     "not loaded 0 FFFF FFFF FFFF FFFF"},
    {"no DRIVER line", "IRQ 7\n", "", "loaded 288 FFFF 7 FFFF FFFF"},
    {"numbers", "IO_ADDR 220H\nIRQ=10\nDMA_8_BIT 3\nDMA_16_BIT = 7\n", "", "loaded 288 220 A 3 7"},
    {"decimal port", "IO_ADDR 220\n", "", "loaded 288 DC FFFF FFFF FFFF"},
    {"digits of the key", "DMA_8_BIT\nDMA_16_BIT\n", "", "loaded 288 FFFF FFFF 8 10"},
    {"last line wins, low 16 bits", "IRQ 5\nIRQ 9\nIO_ADDR 12345678H\n", "", "loaded 288 5678 9 FFFF FFFF"},
    {"line without a number", "IRQ\nIO_ADDR none\n", "", "loaded 288 FFFF FFFF FFFF FFFF"},
    {"comments and marks", ";IRQ 5\nREM IRQ 6\n:IRQ 7\n  -IRQ 3\n/DMA_8_BIT 1\n", "", "loaded 288 FFFF 3 1 FFFF"},
    {"unknown keys", "PORT 330H\nDRV SB16.DIG\n", "", "loaded 288 FFFF FFFF FFFF FFFF"},
    {"no DIG.INI", nullptr, "Can't find DIG.INI\r\n", "loaded 288 FFFF FFFF FFFF FFFF"},
};

}  // namespace

TEST(DigIni, LinesNameTheDriverAndItsHardware) {
    for (const IniCase& c : kIniCases) {
        Files files = {{"SOUNDRV.COM", kSoundrv}, {"SB16.DIG", kSb16}};
        if (c.ini) files.push_back({"DIG.INI", B(c.ini)});
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Settings.UseDigPak = 2;
                NoteLoad(LoadSoundDriver());
            },
            DriverEnv(files));
        EXPECT_EQ(o.dosOut, c.out) << c.name;
        EXPECT_EQ(o.notes, c.note) << c.name;
    }
}

TEST(DigIni, UnopenableFileIsReportedAndTheDefaultDriverLoads) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 2;
            NoteLoad(LoadSoundDriver());
        },
        DriverEnv({{"SOUNDRV.COM", kSoundrv}, {"SB16.DIG", kSb16}, {"DIG.INI", B("DRIVER SB16.DIG\nIRQ 7\n")}},
                  {{"VPC_LOCKED", "P:\\DIG.INI"}}));
    EXPECT_EQ(o.dosOut, "Can't open \"P:\\DIG.INI\"\r\n");
    EXPECT_EQ(o.notes, "loaded 288 FFFF FFFF FFFF FFFF");
}

TEST(DigIni, NeverReadUnlessTheAilDriverIsChosen) {
    // A DIG.INI that would name another driver and is locked besides: any
    // look at it would show in the output or the image size.
    for (uint8_t use : {1, 5, 255}) {
        harness::Outcome o = harness::RunOnMachine(
            [use] {
                Settings.UseDigPak = use;
                NoteLoad(LoadSoundDriver());
            },
            DriverEnv({{"SOUNDRV.COM", kSoundrv}, {"SB16.DIG", kSb16}, {"DIG.INI", B("DRIVER SB16.DIG\nIRQ 7\n")}},
                      {{"VPC_LOCKED", "P:\\DIG.INI"}}));
        EXPECT_EQ(o.dosOut, "") << (int)use;
        EXPECT_EQ(o.notes, "loaded 288 FFFF FFFF FFFF FFFF") << (int)use;
    }
}

TEST(DriverFile, ImageIsTheFileByteForByteInAParagraphRoundedBlock) {
    struct SizeCase {
        size_t file;
        uint16_t image;
    };
    const SizeCase cases[] = {{5000, 5008}, {4096, 4096}, {1, 16}, {65520, 65520}};
    for (const SizeCase& c : cases) {
        Bytes file(c.file);
        for (size_t i = 0; i < c.file; i++) file[i] = (uint8_t)(i * 7 + i / 256);
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Settings.UseDigPak = 1;
                uint32_t before = HeapMemAvail();
                bool ok = LoadSoundDriver();
                std::vector<uint8_t> image(SoundDriver.ImageSize);
                for (uint32_t done = 0; done < image.size(); done += 4096) {
                    uint16_t n = (uint16_t)(image.size() - done < 4096 ? image.size() - done : 4096);
                    CopyFromFar(image.data() + done, MakeFar((uint16_t)(SoundDriver.Image.seg + done / 16), 0), n);
                }
                harness::Note(std::string(ok && SoundDriver.Loaded ? "1 " : "0 ") +
                              std::to_string(SoundDriver.ImageSize) + " " + std::to_string(SoundDriver.Image.off) +
                              " " + std::to_string(before - HeapMemAvail()) + "|");
                harness::Note(std::string(image.begin(), image.end()));
            },
            DriverEnv({{"SOUNDRV.COM", file}}));
        std::string head = std::to_string(1) + " " + std::to_string(c.image) + " 0 " + std::to_string(c.image) + "|";
        ASSERT_EQ(o.notes.substr(0, head.size()), head) << c.file;
        EXPECT_EQ(o.notes.substr(head.size(), c.file), std::string(file.begin(), file.end())) << c.file;
    }
}

TEST(DriverFile, SecondLoadReturnsFalseAndChangesNothing) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 1;
            bool first = LoadSoundDriver();
            FarPtr image = SoundDriver.Image;
            uint32_t heap = HeapMemAvail();
            bool second = LoadSoundDriver();
            harness::Note(std::to_string(first) + std::to_string(second) + std::to_string(SoundDriver.Loaded) +
                          std::to_string(image.seg == SoundDriver.Image.seg) + std::to_string(heap == HeapMemAvail()));
        },
        DriverEnv({{"SOUNDRV.COM", kSoundrv}}));
    EXPECT_EQ(o.notes, "10111");
    EXPECT_EQ(o.dosOut, "");
}

TEST(DriverFile, FailuresLeaveTheDriverUnloaded) {
    struct FailCase {
        const char* name;
        Files files;
        harness::Env extra;
        const char* out;
    };
    const FailCase cases[] = {
        {"missing", {}, {}, "Error: Can't find sound driver SOUNDRV.COM\r\n"},
        {"locked", {{"SOUNDRV.COM", kSoundrv}}, {{"VPC_LOCKED", "P:\\SOUNDRV.COM"}},
         "Error: Failed to open sound driver file\r\n"},
        {"one byte too large", {{"SOUNDRV.COM", Bytes(65521)}}, {},
         "Error: Sound driver file is larger than 65520 bytes\r\n"},
        {"far too large", {{"SOUNDRV.COM", Bytes(70000)}}, {},
         "Error: Sound driver file is larger than 65520 bytes\r\n"},
    };
    for (const FailCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Settings.UseDigPak = 1;
                uint32_t before = HeapMemAvail();
                bool ok = LoadSoundDriver();
                harness::Note(std::to_string(ok) + std::to_string(SoundDriver.Loaded) +
                              std::to_string(before != HeapMemAvail()));
            },
            DriverEnv(c.files, c.extra));
        EXPECT_EQ(o.dosOut, c.out) << c.name;
        EXPECT_EQ(o.notes, "000") << c.name;  // no image block was taken
        EXPECT_EQ(o.exitCode, 0) << c.name;
    }
}

// The heap works in 8-byte steps: after an 8-byte block the driver's image
// would start 8 bytes into a paragraph. Fillers move it onto the next
// boundary, the program goes on and plays through the driver, and the
// fillers go back with the image.
TEST(DriverFile, ImageOffAParagraphBoundaryIsMovedOntoOne) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 120}});
    std::string wav = harness::TempDir() + "/out.wav";
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 1;
            InitCdAccess();
            FarPtr shift = HeapAlloc(8);  // the next block starts 8 bytes into a paragraph
            uint32_t heap = HeapMemAvail();
            bool loaded = LoadSoundDriver();
            bool init = InitSoundDriver();
            harness::Note(std::string("load ") + std::to_string(loaded) + " init " + std::to_string(init) + " offset " +
                          std::to_string(SoundDriver.Image.off) + " aligned " +
                          std::to_string((PhysicalAddress(SoundDriver.Image) & 15) == 0));
            PlayRange(1, 0);
            ReleaseSoundDriver();
            UnloadSoundDriver();
            // The reference sector of the overlap check is kept from run to run.
            harness::Note(" heap " + std::to_string(HeapMemAvail() + 2352 == heap));
            HeapFree(shift, 8);
        },
        DriverEnv({{"SOUNDRV.COM", kSoundrv}}, {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}}));
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.notes, "load 1 init 1 offset 0 aligned 1 heap 1") << o.dosOut;
    EXPECT_EQ(o.dosOut.find("Error allocating memory"), std::string::npos);
    std::vector<uint8_t> played = fixtures::WavData(wav), expected = disc.Tracks(1, 1);
    ASSERT_GE(played.size(), expected.size());
    EXPECT_TRUE(fixtures::SameAudioAt(played, 0, expected.data(), expected.size()));
}

// ---- initialisation and release ----

namespace {

// Loads and initialises the driver of the settings, then releases and
// unloads it, noting each result, the INT 66h vector's owner and the heap.
void LoadInitRelease(uint8_t useDigPak) {
    Settings.UseDigPak = useDigPak;
    uint32_t heap = HeapMemAvail();
    FarPtr before = GetVector(0x66);
    bool loaded = LoadSoundDriver();
    bool init = InitSoundDriver();
    FarPtr during = GetVector(0x66);
    harness::Note(std::string("load ") + std::to_string(loaded) + " init " + std::to_string(init) + " hooked " +
                  std::to_string(PhysicalAddress(during) != PhysicalAddress(before)));
    ReleaseSoundDriver();
    ReleaseSoundDriver();
    UnloadSoundDriver();
    UnloadSoundDriver();
    FarPtr after = GetVector(0x66);
    harness::Note(std::string(" restored ") + std::to_string(PhysicalAddress(after) == PhysicalAddress(before)) +
                  " heap " + std::to_string(heap == HeapMemAvail()) + " initialised " +
                  std::to_string(SoundDriver.Initialised) + " loaded " + std::to_string(SoundDriver.Loaded));
}

Bytes WithoutSignature(Bytes b) {
    b[3] = 'd';
    return b;
}

}  // namespace

TEST(DigPakInit, EntriesAreCalledAndTheirAnswerDecides) {
    struct InitCase {
        const char* name;
        Bytes file;
        const char* out;
        const char* note;
        const char* initCalls;
        const char* deinstallCalls;
    };
    const InitCase cases[] = {
        {"working driver", driverimage::DigPak(), "",
         "load 1 init 1 hooked 1 restored 1 heap 1 initialised 0 loaded 0", "1", "1"},
        {"init answers 1", driverimage::DigPak("init=1"), "Error: Failed to initialize sound driver\r\n",
         "load 1 init 0 hooked 0 restored 1 heap 1 initialised 0 loaded 0", "1", "0"},
        {"wrong signature", WithoutSignature(driverimage::DigPak()), "Error: Failed to initialize sound driver\r\n",
         "load 1 init 0 hooked 0 restored 1 heap 1 initialised 0 loaded 0", "(none)", "(none)"},
        // The signature is there but the entries at 100h and 103h are not.
        {"file shorter than its entries", Sized(driverimage::DigPak(), 0x100),
         "Error: Failed to initialize sound driver\r\n",
         "load 1 init 0 hooked 0 restored 1 heap 1 initialised 0 loaded 0", "(none)", "(none)"},
        {"empty file", Bytes(), "Error: Failed to initialize sound driver\r\n",
         "load 1 init 0 hooked 0 restored 1 heap 1 initialised 0 loaded 0", "(none)", "(none)"},
    };
    for (const InitCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine([] { LoadInitRelease(1); }, DriverEnv({{"SOUNDRV.COM", c.file}}));
        EXPECT_EQ(o.dosOut, c.out) << c.name;
        EXPECT_EQ(o.notes, c.note) << c.name;
        EXPECT_EQ(Report(o, "digpak_init_calls"), c.initCalls) << c.name;
        EXPECT_EQ(Report(o, "digpak_deinstall_calls"), c.deinstallCalls) << c.name;
        if (std::string(c.initCalls) == "1")
            EXPECT_EQ(Report(o, "digpak_bad_entries"), "0") << c.name;  // AX and ES as the driver expects
    }
}

TEST(DigPakInit, NotLoadedIsReportedAndNothingIsCalled) {
    harness::Outcome o = harness::RunOnMachine([] { LoadInitRelease(1); }, DriverEnv({}));
    EXPECT_EQ(o.dosOut, "Error: Can't find sound driver SOUNDRV.COM\r\nError: Failed to load sound driver\r\n");
    EXPECT_EQ(o.notes, "load 0 init 0 hooked 0 restored 1 heap 1 initialised 0 loaded 0");
}

namespace {

const driverimage::AilConfig kCard = {0x220, 5, 1, 5};   // the machine's card (BLASTER default)
const driverimage::AilConfig kWrong = {0x240, 7, 3, 7};

driverimage::Ail3Spec Ail(driverimage::AilConfig defaults, std::vector<driverimage::AilConfig> table = {}) {
    driverimage::Ail3Spec s;
    s.defaults = defaults;
    s.table = std::move(table);
    return s;
}

Files AilFiles(const driverimage::Ail3Spec& spec, const std::string& ini = "DRIVER SB16.DIG\n") {
    return {{"DIG.INI", B(ini)}, {"SB16.DIG", driverimage::Ail3(spec)}};
}

// Initialises the AIL 3 driver and notes the configuration the header holds
// afterwards and the driver's state record.
void InitAilAndNoteHeader() {
    Settings.UseDigPak = 2;
    LoadSoundDriver();
    bool init = InitSoundDriver();
    FarPtr h = SoundDriver.Image;
    harness::Note(std::string("init ") + std::to_string(init) + " io " + Hex(PeekW(FarAdd(h, 0x16))) + " " +
                  std::to_string(PeekW(FarAdd(h, 0x18))) + " " + std::to_string(PeekW(FarAdd(h, 0x1A))) + " " +
                  std::to_string(PeekW(FarAdd(h, 0x1C))) + " state " +
                  std::to_string(SoundDriver.DriverState.seg == h.seg) + Hex(SoundDriver.DriverState.off));
}

}  // namespace

TEST(AilInit, ConfigurationsAreTriedDigIniFirstThenTheTableInOrder) {
    struct AttemptCase {
        const char* name;
        driverimage::Ail3Spec spec;
        const char* ini;
        const char* calls;
        const char* note;
    };
    const AttemptCase cases[] = {
        {"no table, defaults fail: one attempt", Ail(kWrong), "DRIVER SB16.DIG\n", "\"0300 0301 0304 0305\"",
         "init 0 io 240 7 3 7 state 1140"},
        {"DIG.INI values make the defaults work",
         Ail(kWrong), "DRIVER SB16.DIG\nIO_ADDR 220H\nIRQ 5\nDMA_8_BIT 1\nDMA_16_BIT 5\n", "\"0300 0301 0304 0305\"",
         "init 1 io 220 5 1 5 state 1140"},
        {"FFFFh in DIG.INI leaves the driver's value",
         Ail(kCard), "DRIVER SB16.DIG\nIRQ FFFFH\n", "\"0300 0301 0304 0305\"", "init 1 io 220 5 1 5 state 1140"},
        {"first entry works: two attempts, entry 0 stays", Ail(kWrong, {kCard, kWrong}), "DRIVER SB16.DIG\n",
         "\"0300 0301 0304 0305 0301 0304 0305\"", "init 1 io 220 5 1 5 state 1140"},
        {"second entry works", Ail(kWrong, {kWrong, kCard}), "DRIVER SB16.DIG\n",
         "\"0300 0301 0304 0305 0301 0304 0305 0301 0304 0305\"", "init 1 io 220 5 1 5 state 1140"},
        {"nothing works: one attempt more than entries", Ail(kWrong, {kWrong, kWrong}), "DRIVER SB16.DIG\n",
         "\"0300 0301 0304 0305 0301 0304 0305 0301 0304 0305\"", "init 0 io 240 7 3 7 state 1140"},
    };
    for (const AttemptCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine(InitAilAndNoteHeader, DriverEnv(AilFiles(c.spec, c.ini)));
        EXPECT_EQ(Report(o, "ail3_calls"), c.calls) << c.name;
        EXPECT_EQ(o.notes, c.note) << c.name;
        bool works = std::string(c.note).find("init 1") == 0;
        EXPECT_EQ(o.dosOut, works ? "" : "Error: Failed to initialize sound driver\r\n") << c.name;
        EXPECT_EQ(Report(o, "ail3_bad_handles"), "0") << c.name;
    }
}

TEST(AilInit, EnvironmentVariableConfiguresTheDriver) {
    struct EnvCase {
        const char* name;
        std::string envName, ownText;
        harness::Env env;
        const char* out;
        const char* calls;
        const char* text;  // what 303h found in the area
    };
    const EnvCase cases[] = {
        {"set: copied and read", "SBCFG", "", {{"SBCFG", "A220 I5 D1 H5"}},
         "Using SBCFG environment variable to configure sound driver.\r\nCurrent value is \"A220 I5 D1 H5\".\r\n",
         "\"0300 0301 0303 0304 0305\"", "\"A220 I5 D1 H5\""},
        // Only the value's characters are copied, with no terminator: the
        // rest of a longer text of the driver's own stays behind them, and
        // here sets the wrong line and channel again.
        {"set, shorter than the driver's own text", "SBCFG", "A240 I7 D3 H7 I7 D3", {{"SBCFG", "A220 I5 D1 H5"}},
         "Using SBCFG environment variable to configure sound driver.\r\nCurrent value is \"A220 I5 D1 H5\".\r\n"
         "Error: Failed to initialize sound driver\r\n",
         "\"0300 0301 0303 0304 0305\"", "\"A220 I5 D1 H5 I7 D3\""},
        {"set, over the start of the driver's text", "AILCFG", "A240 I5 D1 H5", {{"AILCFG", "A22"}},
         "Using AILCFG environment variable to configure sound driver.\r\nCurrent value is \"A22\".\r\n",
         "\"0300 0301 0303 0304 0305\"", "\"A220 I5 D1 H5\""},
        {"unset, driver has no text", "SBCFG", "", {{"SBCFG", ""}},
         "Using SBCFG environment variable to configure sound driver.\r\nCurrent value is \"\".\r\n"
         "Error: Failed to initialize sound driver\r\n",
         "\"0300 0301 0304 0305\"", "\"\""},
        {"unset, driver's own text", "SBCFG", "A220 I5 D1 H5", {{"SBCFG", ""}},
         "Using SBCFG environment variable to configure sound driver.\r\nCurrent value is \"\".\r\n",
         "\"0300 0301 0303 0304 0305\"", "\"A220 I5 D1 H5\""},
        {"no variable named, driver's own text", "", "A220 I5 D1 H5", {{"SBCFG", "A240"}}, "",
         "\"0300 0301 0303 0304 0305\"", "\"A220 I5 D1 H5\""},
    };
    for (const EnvCase& c : cases) {
        driverimage::Ail3Spec spec = Ail(kWrong);
        spec.envName = c.envName;
        spec.configText = c.ownText;
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Settings.UseDigPak = 2;
                LoadSoundDriver();
                InitSoundDriver();
            },
            DriverEnv(AilFiles(spec), c.env));
        EXPECT_EQ(o.dosOut, c.out) << c.name;
        EXPECT_EQ(Report(o, "ail3_calls"), c.calls) << c.name;
        EXPECT_EQ(Report(o, "ail3_config_text"), c.text) << c.name;
    }
}

// The system does not know how large the driver's area is: a long value
// is copied whole, over whatever follows the area, and only the end of the
// image the file filled bounds the copy.
TEST(AilInit, LongValueIsCopiedUpToTheEndOfTheImage) {
    driverimage::Ail3Spec spec = Ail(kCard);
    spec.envName = "SBCFG";
    Bytes whole = driverimage::Ail3(spec);
    // The same driver in a file that ends 30 bytes into the area, its entry
    // (and the name of its variable) moved inside the file.
    Bytes cut = whole;
    driverimage::Put16(cut, 0x34, 0x50);
    driverimage::Put16(cut, 0x12, 0x48);
    memcpy(&cut[0x48], "SBCFG", 6);
    cut.resize(0x3A + 30);
    struct LongCase {
        Bytes file;
        size_t value;
        const char* note;  // the image bytes at 3Ah + 29, 3Ah + 30 and 3Ah + value
    } cases[] = {
        {whole, 200, "120 120 0"},  // the copy runs on past C0h
        {cut, 200, "120 0 0"},      // it stops at the file's end
    };
    for (auto& c : cases) {
        std::string value(c.value, 'x');
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                Settings.UseDigPak = 2;
                LoadSoundDriver();
                InitSoundDriver();
                FarPtr h = SoundDriver.Image;
                harness::Note(std::to_string(PeekB(FarAdd(h, 0x3A + 29))) + " " + std::to_string(PeekB(FarAdd(h, 0x3A + 30))) +
                              " " + std::to_string(PeekB(FarAdd(h, (uint16_t)(0x3A + c.value)))));
            },
            DriverEnv({{"DIG.INI", B("DRIVER SB16.DIG\n")}, {"SB16.DIG", c.file}}, {{"SBCFG", value}}));
        EXPECT_EQ(o.notes, c.note) << c.file.size() << o.errors;
        EXPECT_NE(o.dosOut.find("Current value is \"" + value + "\"."), std::string::npos) << c.file.size();
    }
}

// A file without the signature is not a driver this program can enter: it
// is warned about and never called.
TEST(AilInit, WrongSignatureWarnsAndIsNotCalled) {
    driverimage::Ail3Spec spec = Ail(kCard);
    spec.signature = "AIL2DIG";
    harness::Outcome o = harness::RunOnMachine(InitAilAndNoteHeader, DriverEnv(AilFiles(spec)));
    EXPECT_EQ(o.dosOut,
              "\r\nWarning: Invalid driver loaded (no/wrong signature).\r\nError: Failed to initialize sound driver\r\n");
    EXPECT_EQ(o.notes.substr(0, 7), "init 0 ");
    EXPECT_EQ(Report(o, "ail3_calls"), "(none)");
}

TEST(AilInit, FileShorterThanTheHeaderIsNotEntered) {
    Bytes shortFile = driverimage::Ail3(Ail(kCard));
    shortFile.resize(0x30);
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 2;
            LoadSoundDriver();
            harness::Note(std::to_string(InitSoundDriver()));
        },
        DriverEnv({{"DIG.INI", B("DRIVER SB16.DIG\n")}, {"SB16.DIG", shortFile}}));
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.notes, "0");
    EXPECT_EQ(o.dosOut, "Error: Failed to initialize sound driver\r\n");
}

TEST(AilInit, ReleaseShutsTheDriverDownOnceAndUnloadFreesTheImage) {
    harness::Outcome o = harness::RunOnMachine([] { LoadInitRelease(2); }, DriverEnv(AilFiles(Ail(kCard))));
    EXPECT_EQ(o.notes, "load 1 init 1 hooked 0 restored 1 heap 1 initialised 0 loaded 0");
    EXPECT_EQ(Report(o, "ail3_calls"), "\"0300 0301 0304 0305 0306\"");
    EXPECT_EQ(Report(o, "ail3_configured"), "0");
}

TEST(AilInit, UnloadWithoutLoadDoesNothing) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 2;
            uint32_t heap = HeapMemAvail();
            ReleaseSoundDriver();
            UnloadSoundDriver();
            harness::Note(std::to_string(heap == HeapMemAvail()));
        },
        DriverEnv({}));
    EXPECT_EQ(o.notes, "1");
    EXPECT_EQ(o.dosOut, "");
}

// ---- the whole program ----

namespace {

// What the program printed between the banner and the first play run.
std::string StartUp(const harness::Outcome& o) {
    const std::string banner = "\r\n=== Vessiko v1.0i - digital audio CD player ===\r\n";
    if (o.dosOut.compare(0, banner.size(), banner) != 0) return "no banner: " + o.dosOut;
    size_t runs = o.dosOut.find("\r\ntracks ", banner.size());
    return o.dosOut.substr(banner.size(), runs == std::string::npos ? std::string::npos : runs - banner.size());
}

}  // namespace

TEST(ProgramWithDriver, LoadsAtStartAndReleasesAtShutdownWhenAsked) {
    struct ProgramCase {
        const char* name;
        const char* args;
        const char* lines;  // what the program printed between the banner and the tracks line
        const char* digpakInit;
        const char* ailCalls;
    };
    const ProgramCase cases[] = {
        {"DigPak loaded", "-USEDIGPAK=1 -LOADDIGPAK=1", "", "1", "(none)"},
        {"any other value is DigPak", "-USEDIGPAK=7", "", "1", "(none)"},
        {"resident DigPak: nothing loaded", "-USEDIGPAK=1 -LOADDIGPAK=0", "", "(none)", "(none)"},
        {"AIL 3 whatever LOADDIGPAK says", "-USEDIGPAK=2 -LOADDIGPAK=0", "", "(none)", "\"0300 0301 0304 0305 0306\""},
        {"direct path", "-USEDIGPAK=0", "", "(none)", "(none)"},
    };
    for (const ProgramCase& c : cases) {
        Files files = AilFiles(Ail(kCard));
        files.push_back({"SOUNDRV.COM", driverimage::DigPak()});
        harness::Outcome o = harness::RunVessiko(c.args, DriverEnv(files, {{"VPC_CD", "none"}}));
        EXPECT_EQ(o.exitCode, 0) << c.name;
        EXPECT_EQ(StartUp(o), c.lines) << c.name;
        EXPECT_EQ(Report(o, "digpak_init_calls"), c.digpakInit) << c.name;
        if (std::string(c.digpakInit) == "1") {
            EXPECT_EQ(Report(o, "digpak_deinstall_calls"), "1") << c.name;
            EXPECT_EQ(Report(o, "digpak_installed"), "0") << c.name;
        }
        EXPECT_EQ(Report(o, "ail3_calls"), c.ailCalls) << c.name;
    }
}

TEST(ProgramWithDriver, MissingDriverIsReportedAndTheProgramGoesOn) {
    harness::Outcome o = harness::RunVessiko("-USEDIGPAK=2 3", DriverEnv({}, {{"VPC_CD", "none"}}));
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(StartUp(o),
              "Can't find DIG.INI\r\n"
              "Error: Can't find sound driver SOUNDRV.COM\r\n"
              "Error: Failed to load sound driver\r\n");
    EXPECT_NE(o.dosOut.find("\r\ntracks 3-end\r\n"), std::string::npos);
}

// ---- the driver models, through the system's driver calls ----

namespace {

// A DigPak driver loaded and initialised by the program, with a 16-byte
// sound record and a block of recognisable samples.
struct DigPakRig {
    FarPtr record, block;
    uint16_t length;
};

DigPakRig StartDigPak(uint16_t length) {
    Settings.UseDigPak = 1;
    LoadSoundDriver();
    InitSoundDriver();
    DigPakRig rig;
    rig.record = HeapAlloc(16);
    rig.block = HeapAlloc(length);
    rig.length = length;
    for (uint16_t i = 0; i < length; i++) PokeB(FarAdd(rig.block, i), (uint8_t)(i * 13 + 1));
    return rig;
}

void FillRecord(const DigPakRig& rig, FarPtr data, uint16_t length) {
    PokeW(rig.record, data.off);
    PokeW(FarAdd(rig.record, 2), data.seg);
    PokeW(FarAdd(rig.record, 4), length);
    PokeW(FarAdd(rig.record, 6), (uint16_t)(rig.record.off + 12));
    PokeW(FarAdd(rig.record, 8), rig.record.seg);
    PokeW(FarAdd(rig.record, 10), 44100);
}

}  // namespace

TEST(DigPakModel, PlaysOneBlockAndHoldsOneMore) {
    Bytes expected;
    for (int pass = 0; pass < 2; pass++)
        for (uint16_t i = 0; i < 8192; i++) expected.push_back((uint8_t)(i * 13 + 1));
    harness::Outcome o = harness::RunOnMachine(
        [] {
            DigPakRig rig = StartDigPak(8192);
            harness::Note(std::to_string(DigPakSetPlayMode(3)) + " ");
            FarPtr pending, semaphore;
            DigPakStatusWords(pending, semaphore);
            FillRecord(rig, rig.block, rig.length);
            uint16_t a = DigPakPostBlock(rig.record);
            uint16_t b = DigPakPostBlock(rig.record);
            uint16_t c = DigPakPostBlock(rig.record);
            harness::Note(std::to_string(a) + std::to_string(b) + std::to_string(c) + " pending " +
                          std::to_string(PeekW(pending)) + std::to_string(PeekW(semaphore)) + " playing " +
                          std::to_string(DigPakPlayStatus()) + " ");
            vpc::Spend(8192 * vpc::kSecond / 176400 + vpc::kMilli);  // the first block has played
            harness::Note("pending " + std::to_string(PeekW(pending)) + " playing " +
                          std::to_string(DigPakPlayStatus()) + " ");
            vpc::Spend(8192 * vpc::kSecond / 176400 + vpc::kMilli);
            harness::Note("playing " + std::to_string(DigPakPlayStatus()));
        },
        DriverEnv({{"SOUNDRV.COM", driverimage::DigPak()}}));
    EXPECT_EQ(o.notes, "1 012 pending 10 playing 1 pending 0 playing 1 playing 0");
    EXPECT_EQ(Report(o, "digpak_blocks_played"), "2");
    EXPECT_EQ(Report(o, "digpak_bytes_played"), "16384");
    EXPECT_EQ(Report(o, "digpak_audio_crc32"), std::to_string(fixtures::BitwiseCrc32(expected.data(), expected.size())));
    EXPECT_EQ(Report(o, "digpak_calls"), "\"0698 0699 0695 0695 0695 0689 0689 0689\"");
}

TEST(DigPakModel, BackFillPlaysTheRingOverAndOverAndCountsDown) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            DigPakRig rig = StartDigPak(16384);
            uint16_t answers[] = {DigPakSetPlayMode(3), DigPakSetBackFillBuffer(rig.block, 16384),
                                  DigPakSetBackFillMode(1), DigPakSetRecordMode(0), DigPakSetRecordMode(1)};
            for (uint16_t a : answers) harness::Note(std::to_string(a));
            FillRecord(rig, rig.block, rig.length);
            DigPakPlayBackFill(rig.record);
            uint16_t start = DigPakDmaCount();
            vpc::Spend(12288 * vpc::kSecond / 176400 + vpc::kMicro);  // three quarters of the ring
            uint16_t later = DigPakDmaCount();
            vpc::Spend(8192 * vpc::kSecond / 176400);  // a quarter into the next pass
            uint16_t next = DigPakDmaCount();
            DigPakStopSound();
            // The count moves on while the calls are made: compared in kilobytes.
            harness::Note(" " + std::to_string((start + 512) / 1024) + " " + std::to_string((later + 512) / 1024) +
                          " " + std::to_string((next + 512) / 1024) + " " + std::to_string(DigPakPlayStatus()));
        },
        DriverEnv({{"SOUNDRV.COM", driverimage::DigPak()}}));
    EXPECT_EQ(o.notes, "11110 16 4 12 0");
    // One pass and a quarter of the next, and what the card played while
    // the calls were made; all of it by the card.
    long long played = harness::ReportNumber(o.report, "digpak_bytes_played");
    EXPECT_GE(played, 20480);
    EXPECT_LT(played, 20480 + 1024);
    EXPECT_EQ(harness::ReportNumber(o.report, "sb_bytes_played"), played);
    // The card's interrupt at each half's end reached the driver's handler.
    EXPECT_NE(o.report.find("\"5\": 2,"), std::string::npos) << o.report;
}

TEST(DigPakModel, ModelParametersRefuseModesAndBlocks) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            DigPakRig rig = StartDigPak(64);
            FillRecord(rig, rig.block, rig.length);
            uint16_t answers[] = {DigPakSetPlayMode(3), DigPakSetPlayMode(2), DigPakSetBackFillMode(1),
                                  DigPakPostBlock(rig.record), DigPakPostBlock(rig.record)};
            for (uint16_t a : answers) harness::Note(std::to_string(a));
        },
        DriverEnv({{"SOUNDRV.COM", driverimage::DigPak("modes=4 backfill=0 refuse=1")}}));
    EXPECT_EQ(o.notes, "01020");
    EXPECT_EQ(Report(o, "digpak_blocks_refused"), "1");
}

TEST(DigPakModel, ResidentDriverAnswersWithoutALoad) {
    auto body = [] {
        Settings.UseDigPak = 1;
        Settings.LoadDigPak = 0;
        harness::Note(Hex(DigPakSetPlayMode(3)));
    };
    harness::Outcome resident = harness::RunOnMachine(body, {{"VPC_DIGPAK", "resident"}});
    EXPECT_EQ(resident.notes, "1");
    // Without one, INT 66h leads to an IRET and AX comes back unchanged.
    harness::Outcome none = harness::RunOnMachine(body);
    EXPECT_EQ(none.notes, "698");
    harness::Outcome bad = harness::RunOnMachine(body, {{"VPC_DIGPAK", "yes"}});
    EXPECT_EQ(bad.exitCode, 2003);
}

TEST(AilModel, PlaysTheTwoHalvesInTurnAndAnswersTheVolume) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            Settings.UseDigPak = 2;
            LoadSoundDriver();
            InitSoundDriver();
            FarPtr ring = HeapAlloc(16384);
            for (uint16_t i = 0; i < 8192; i++) {
                PokeB(FarAdd(ring, i), (uint8_t)(i * 13 + 1));
                PokeB(FarAdd(ring, (uint16_t)(8192 + i)), (uint8_t)(i * 13 + 101));
            }
            FarPtr state = SoundDriver.DriverState;
            PokeW(state, ring.off);
            PokeW(FarAdd(state, 2), ring.seg);
            PokeW(FarAdd(state, 4), (uint16_t)(ring.off + 8192));
            PokeW(FarAdd(state, 6), ring.seg);
            AilSetVolume(120);
            uint8_t volume = AilQueryVolume();
            AilStartPlayback(44100, 3);
            uint8_t first = PeekB(FarAdd(state, 8));
            vpc::Spend(8192 * vpc::kSecond / 176400 + vpc::kMilli);
            uint8_t second = PeekB(FarAdd(state, 8));
            vpc::Spend(8192 * vpc::kSecond / 176400);
            uint8_t third = PeekB(FarAdd(state, 8));
            vpc::Spend(8192 * vpc::kSecond / 176400);
            AilStopPlayback();
            vpc::Spend(vpc::kSecond);
            harness::Note(std::to_string(volume) + " " + std::to_string(first) + std::to_string(second) +
                          std::to_string(third));
        },
        DriverEnv(AilFiles(Ail(kCard))));
    EXPECT_EQ(o.notes, "120 010");
    // Three halves, and what the card played in the last millisecond and
    // while the calls were made: the ring's halves in turn.
    long long played = harness::ReportNumber(o.report, "ail3_bytes_played");
    EXPECT_GE(played, 24576);
    EXPECT_LT(played, 24576 + 512);
    Bytes expected;
    for (long long at = 0; at < played; at++) {
        uint16_t i = (uint16_t)(at % 8192);
        expected.push_back((uint8_t)(i * 13 + 1 + ((at / 8192) % 2 == 1 ? 100 : 0)));
    }
    EXPECT_EQ(Report(o, "ail3_audio_crc32"), std::to_string(fixtures::BitwiseCrc32(expected.data(), expected.size())));
    EXPECT_EQ(harness::ReportNumber(o.report, "sb_bytes_played"), played);
    EXPECT_EQ(Report(o, "ail3_bad_starts"), "0");
}

// ---- playing through a driver ----

namespace {

struct DriverPlay {
    harness::Outcome outcome;
    std::vector<uint8_t> audio;
};

// Plays the tracks with the configuration lines given, the driver files in
// the program's directory.
DriverPlay PlayThroughDriver(const fixtures::Disc& disc, const std::string& config, Files files,
                             harness::Env extra = {}, harness::Target target = harness::Target::Native) {
    std::string wav = harness::TempDir() + "/out.wav";
    files.push_back({"VESKO.CFG", B(config)});
    extra.push_back({"VPC_CD", disc.cue});
    extra.push_back({"VPC_AUDIO", "wav:" + wav});
    DriverPlay p;
    p.outcome = harness::RunVessiko("", DriverEnv(files, extra), target);
    p.audio = fixtures::WavData(wav);
    return p;
}

Files BothDrivers(const std::string& digpakParams = "", const std::string& ailParams = "") {
    driverimage::Ail3Spec spec = Ail(kCard);
    spec.params = ailParams;
    Files files = AilFiles(spec);
    files.push_back({"SOUNDRV.COM", driverimage::DigPak(digpakParams)});
    return files;
}

// The driver played the disc's audio exactly, followed at most by silence
// (a driver plays whole halves; the rest of the last one is silent).
void ExpectDiscThenSilence(const DriverPlay& p, const std::vector<uint8_t>& expected, const std::string& name) {
    ASSERT_GE(p.audio.size(), expected.size()) << name << "\n" << p.outcome.dosOut;
    EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, expected.data(), expected.size())) << name;
    size_t tail = p.audio.size() - expected.size();
    EXPECT_LT(tail, 65536u) << name;
    EXPECT_TRUE(std::all_of(p.audio.begin() + (long)expected.size(), p.audio.end(), [](uint8_t b) { return b == 0; }))
        << name;
}

}  // namespace

TEST(DriverOutput, EveryDriverPathPlaysTheDiscExactly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}, {false, 151}});
    std::vector<uint8_t> expected = disc.Tracks(1, 2);
    struct PathCase {
        const char* name;
        const char* config;
        const char* digpak;  // model parameters
        const char* report;  // the driver's counter of bytes played
    };
    const PathCase cases[] = {
        {"DigPak back-fill", "USEDIGPAK=1\n", "", "digpak_bytes_played"},
        {"DigPak post-pending", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "", "digpak_bytes_played"},
        // Blocks the driver refuses wait in the queue and are offered again.
        {"DigPak post-pending, refusals", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "refuse=3", "digpak_bytes_played"},
        {"AIL 3", "USEDIGPAK=2\n", "", "ail3_bytes_played"},
        {"AIL 3 without the card's mixer", "USEDIGPAK=2\nUSESBMIXER=0\n", "", "ail3_bytes_played"},
    };
    for (const PathCase& c : cases) {
        DriverPlay p = PlayThroughDriver(disc, c.config, BothDrivers(c.digpak));
        EXPECT_EQ(p.outcome.exitCode, 0) << c.name << p.outcome.errors;
        ExpectDiscThenSilence(p, expected, c.name);
        EXPECT_EQ(Report(p.outcome, c.report), std::to_string(p.audio.size())) << c.name;
        // the driver played through the card: its DMA took every byte
        EXPECT_EQ(Report(p.outcome, "sb_bytes_played"), std::to_string(p.audio.size())) << c.name;
        EXPECT_NE(p.outcome.console.find(" done"), std::string::npos) << c.name;
    }
}

// The drivers play through the card, so the card's rules hold for them as
// for the program's own output: a DSP slow to take each byte loses none of
// the driver's (it waits for the busy bit); a card set to another 16-bit
// channel than BLASTER's, which the drivers program, finds its channel
// masked and plays nothing; a card on another interrupt line than the
// driver's handler leaves its interrupt unacknowledged, so a posted block
// never follows the first. Where nothing moves the run ends with the
// error line, as on the direct path.
TEST(DriverOutput, TheCardsRulesHoldForTheDrivers) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 120}});
    std::vector<uint8_t> track = disc.Tracks(1, 1);
    const std::string stuck = "Error - Sound output does not move. Check the BLASTER variable.";
    const char* paths[] = {"USEDIGPAK=1\n", "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", "USEDIGPAK=2\n"};
    for (const char* config : paths) {
        DriverPlay slow = PlayThroughDriver(disc, config, BothDrivers(), {{"VPC_SB_BUSY", "200"}});
        ASSERT_EQ(slow.outcome.exitCode, 0) << config << slow.outcome.errors;
        ExpectDiscThenSilence(slow, track, config);
        EXPECT_EQ(Report(slow.outcome, "sb_dsp_writes_lost"), "0") << config;

        DriverPlay other = PlayThroughDriver(disc, config, BothDrivers(), {{"VPC_SB_DMAS", "1,6"}});
        ASSERT_EQ(other.outcome.exitCode, 0) << config << other.outcome.errors;
        EXPECT_TRUE(other.audio.empty()) << config << other.audio.size();
        EXPECT_EQ(Report(other.outcome, "sb_bytes_played"), "0") << config;
        EXPECT_NE(Report(other.outcome, "sb_dma_starved"), "") << config;
        EXPECT_NE(other.outcome.dosOut.find(stuck), std::string::npos) << config << other.outcome.dosOut;
    }
    DriverPlay line = PlayThroughDriver(disc, paths[1], BothDrivers(), {{"VPC_SB_IRQS", "7"}});
    ASSERT_EQ(line.outcome.exitCode, 0) << line.outcome.errors;
    ASSERT_EQ(line.audio.size(), 32768u);
    EXPECT_TRUE(std::equal(line.audio.begin(), line.audio.end(), track.begin()));
    EXPECT_EQ(Report(line.outcome, "sb_irqs_acknowledged"), "0");
    EXPECT_NE(line.outcome.dosOut.find(stuck), std::string::npos) << line.outcome.dosOut;
}

TEST(DriverOutput, RefusalsOfTheDriverEndThePlayRun) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}});
    struct RefusalCase {
        const char* name;
        const char* config;
        const char* digpak;
        const char* ail;
        harness::Env env;
        const char* line;
    };
    const RefusalCase cases[] = {
        {"play mode", "USEDIGPAK=1\n", "modes=7", "", {}, "Error: Driver does not support play mode 3 (16 bit stereo)\r\n"},
        {"buffer", "USEDIGPAK=1\n", "buffer=0", "", {}, "Error: Driver thinks that DMA buffer is invalid (wrong)\r\n"},
        {"back-fill mode", "USEDIGPAK=1\n", "backfill=0", "", {}, "Error: Driver does not support DMA back fill mode\r\n"},
        {"driver not initialised", "USEDIGPAK=1\n", "init=1", "", {}, "Sound driver was not initialized.\r\n"},
        {"AIL 3 not initialised", "USEDIGPAK=2\n", "", "io=0x240", {},
         "Sound driver was not initialized.\r\n"},
        // No resident driver: INT 66h returns AX unchanged.
        {"nothing resident", "USEDIGPAK=1\nLOADDIGPAK=0\n", "", "", {},
         "Error: Driver does not support play mode 3 (16 bit stereo)\r\n"},
    };
    for (const RefusalCase& c : cases) {
        DriverPlay p = PlayThroughDriver(disc, c.config, BothDrivers(c.digpak, c.ail), c.env);
        EXPECT_EQ(p.outcome.exitCode, 0) << c.name << p.outcome.errors;
        std::string expected = std::string(c.line) + "InitDMADSP() fails\r\n";
        EXPECT_NE(p.outcome.dosOut.find(expected), std::string::npos) << c.name << "\n" << p.outcome.dosOut;
        EXPECT_TRUE(p.audio.empty()) << c.name;
    }
}

TEST(DriverOutput, BackFillIsNotRequiredForPostPendingAndAResidentDriverPlays) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 120}});
    DriverPlay post = PlayThroughDriver(disc, "USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n", BothDrivers("backfill=0"));
    ExpectDiscThenSilence(post, disc.Tracks(1, 1), "post-pending without back-fill");
    DriverPlay resident = PlayThroughDriver(disc, "USEDIGPAK=1\nLOADDIGPAK=0\n", {}, {{"VPC_DIGPAK", "resident"}});
    ExpectDiscThenSilence(resident, disc.Tracks(1, 1), "resident");
    EXPECT_EQ(Report(resident.outcome, "digpak_installed"), "1");  // nobody releases a resident driver
}

TEST(DriverOutput, AilDriverOnAnotherLineIsWarnedAbout) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 60}});
    driverimage::Ail3Spec spec = Ail(kCard);
    spec.params = "irq=7";  // the card the driver was set up for answers on line 7
    DriverPlay p = PlayThroughDriver(disc, "USEDIGPAK=2\n", AilFiles(spec, "DRIVER SB16.DIG\nIRQ 7\n"));
    EXPECT_NE(p.outcome.dosOut.find("\r\n\r\nWarning: IRQ settings in sound driver(7) and BLASTER variable(5) mismatch.\r\n"),
              std::string::npos)
        << p.outcome.dosOut;
    EXPECT_GT(p.audio.size(), 0u);
    DriverPlay same = PlayThroughDriver(disc, "USEDIGPAK=2\n", AilFiles(Ail(kCard)));
    EXPECT_EQ(same.outcome.dosOut.find("Warning: IRQ"), std::string::npos);
}

TEST(DriverOutput, AilVolumeFollowsMasterVolumeWithoutTheCardsMixer) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 30}});
    struct VolumeCase {
        const char* config;
        const char* volume;
    };
    const VolumeCase cases[] = {
        {"USEDIGPAK=2\nUSESBMIXER=0\n", "120"},                // MASTERVOLUME 15: DX = 78h
        {"USEDIGPAK=2\nUSESBMIXER=0\nMASTERVOLUME=8\n", "64"},
        {"USEDIGPAK=2\n", "100"},                              // the card's mixer: the driver's own level stays
    };
    for (const VolumeCase& c : cases) {
        DriverPlay p = PlayThroughDriver(disc, c.config, AilFiles(Ail(kCard)));
        EXPECT_EQ(Report(p.outcome, "ail3_volume"), c.volume) << c.config;
    }
}

// The ends of driver runs, for the native system and for VESSIKO.EXE on the
// machine's emulated CPU, whose timing differs.
class DriverRunEnd : public ::testing::TestWithParam<harness::Target> {};

INSTANTIATE_TEST_SUITE_P(Both, DriverRunEnd, ::testing::Values(harness::Target::Native, harness::Target::Exe),
                         [](const ::testing::TestParamInfo<harness::Target>& info) {
                             return harness::TargetName(info.param);
                         });

// A driver cycles through the ring until it is stopped: once it plays the
// half with the range's last block, the other half still holds older audio.
// Nothing of it may be heard, whether the card's interrupt or the timer tick
// alone sees the driver change halves, and whether the last block fills its
// half or not.
TEST_P(DriverRunEnd, NothingOlderThanTheRangeIsHeardAfterItsEnd) {
    struct EndCase {
        const char* name;
        const char* config;
        uint32_t sectors;
    } cases[] = {
        {"AIL 3", "USEDIGPAK=2\n", 151},
        {"AIL 3, timer tick alone", "USEDIGPAK=2\nHOOKSOUNDIRQ=0\n", 151},
        {"AIL 3, the last block fills its half", "USEDIGPAK=2\nHOOKSOUNDIRQ=0\n", 2048},
        {"AIL 3, a range shorter than a half", "USEDIGPAK=2\nHOOKSOUNDIRQ=0\n", 10},
        {"DigPak back-fill", "USEDIGPAK=1\n", 151},
        {"DigPak back-fill, timer tick alone", "USEDIGPAK=1\nHOOKSOUNDIRQ=0\n", 151},
        {"DigPak back-fill, the last block fills its half", "USEDIGPAK=1\nHOOKSOUNDIRQ=0\n", 2047},
    };
    for (const EndCase& c : cases) {
        // The emulated CPU takes long over the thousands of sectors that make
        // the last block fill its half: the native system alone plays those.
        if (GetParam() == harness::Target::Exe && c.sectors > 1000) continue;
        // Track 1 plays first, so that the ring holds its audio when track 2 ends.
        fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 300}, {false, c.sectors}});
        std::string wav = harness::TempDir() + "/out.wav";
        Files files = BothDrivers();
        files.push_back({"VESKO.CFG", B(c.config)});
        harness::Outcome o =
            harness::RunVessiko("1-1 2", DriverEnv(files, {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}}), GetParam());
        ASSERT_EQ(o.exitCode, 0) << c.name << o.errors;
        DriverPlay p{o, fixtures::WavData(wav)};
        // The tail of each run is silence: only the second run's is checked,
        // after both runs' audio.
        std::vector<uint8_t> first = disc.Tracks(1, 1), second = disc.Tracks(2, 2);
        ASSERT_GE(p.audio.size(), first.size() + second.size()) << c.name << "\n" << o.dosOut.substr(o.dosOut.size() > 1500 ? o.dosOut.size() - 1500 : 0);
        EXPECT_TRUE(fixtures::SameAudioAt(p.audio, 0, first.data(), first.size())) << c.name;
        long at = fixtures::FindOffset(p.audio, second, second.size() < 4096 ? second.size() : 4096);
        ASSERT_GE(at, (long)first.size()) << c.name;
        std::vector<uint8_t> rest(p.audio.begin() + at, p.audio.end());
        ExpectDiscThenSilence(DriverPlay{o, rest}, second, c.name);
    }
}

// A block the DigPak driver refused still waits in the queue when its run
// stops. The next run starts with an empty queue: its first block is posted
// and played in full, not the old block with its old length.
TEST_P(DriverRunEnd, ABlockLeftWaitingIsNotPostedByTheNextRun) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 5}, {false, 150}});
    std::string wav = harness::TempDir() + "/out.wav";
    Files files = BothDrivers("refuse=3");
    files.push_back({"VESKO.CFG", B("USEDIGPAK=1\nUSEPOSTPENDINGTECH=1\n")});
    harness::Outcome o =
        harness::RunVessiko("1-1 2", DriverEnv(files, {{"VPC_CD", disc.cue}, {"VPC_AUDIO", "wav:" + wav}}), GetParam());
    ASSERT_EQ(o.exitCode, 0) << o.errors;
    DriverPlay p{o, fixtures::WavData(wav)};
    // The driver refused the first run's only block until that run ended.
    ExpectDiscThenSilence(p, disc.Tracks(2, 2), "second run");
    EXPECT_EQ(Report(o, "digpak_blocks_refused"), "3");
}

// The driver names AILCFG; its own text is "A240 I5 D1 H5", for a card at
// 240h. AILCFG=A22 is copied over the text's first characters only, which
// makes "A220 I5 D1 H5": the card at 220h, and the driver plays.
TEST_P(DriverRunEnd, AilConfigurationTextTakesTheVariablesCharactersOnly) {
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 100}});
    driverimage::Ail3Spec spec = Ail({0x240, 5, 1, 5});
    spec.envName = "AILCFG";
    spec.configText = "A240 I5 D1 H5";
    DriverPlay p = PlayThroughDriver(disc, "USEDIGPAK=2\n", AilFiles(spec), {{"AILCFG", "A22"}}, GetParam());
    EXPECT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_EQ(Report(p.outcome, "ail3_config_text"), "\"A220 I5 D1 H5\"");
    EXPECT_EQ(p.outcome.dosOut.find("Error: Failed to initialize"), std::string::npos) << p.outcome.dosOut;
    ExpectDiscThenSilence(p, disc.Tracks(1, 1), "AILCFG=A22");
}
