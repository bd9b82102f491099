// The function-key mixer panel against the Sound Blaster 16 mixer (the card
// itself, or a fixture in its place where a test must see every access), the
// CD drive's volume and the AIL 3 driver's volume function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "src/cdrom/cdrom.h"
#include "src/config/settings.h"
#include "src/panel/mixer.h"
#include "src/platform/platform.h"
#include "src/sounddriver/sounddriver.h"
#include "vpc/machine.h"

namespace {

// Runs the panel's functions on an emulated machine and compares the string each run leaves with
// an exact expected one. Inside harness::RunOnMachine a test chooses the Settings, fills
// registers, feeds key codes to HandleMixerKey, then reads back registers or the text of
// MixerField; harness::Note gathers the results, and they are checked outside as the outcome's
// notes. Registers belong either to the emulated card or to FixtureMixer on the same ports, which
// also counts accesses and can raise interrupts. InstallFixtureMixer does not clear that global
// state, so the expected counts rely on a run starting with it untouched.
constexpr uint16_t kPort = 0x220;

// A mixer chip at base+4 (address) and base+5 (data) with every register
// readable and writable; optionally it raises IRQ 5 whenever the foreground
// selects a register, so that a handler's own mixer access would land inside
// the pair if interrupts were let in there. The handler's own selects raise
// nothing, or each of them would ask for the next interrupt for ever.
struct FixtureMixer {
    // The selected register. It stays until the next select, so whoever selects last decides where
    // a data access lands.
    uint8_t index = 0;
    uint8_t regs[256] = {};
    // Counts reads and writes on both ports; a count of 0 shows that the panel left the hardware
    // alone.
    int accesses = 0;
    bool irqOnSelect = false;
};
// Global because the port handlers below capture nothing.
FixtureMixer mixer;

// Takes the card's place on its ports.
void InstallFixtureMixer() {
    // The card is taken off all sixteen ports, though just two are mapped again, so it cannot
    // answer beside the fixture.
    vpc::UnmapPorts(kPort, kPort + 0x0F);
    vpc::MapPorts(
        kPort + 4, kPort + 5,
        [](uint16_t port) -> uint8_t {
            mixer.accesses++;
            return port == kPort + 5 ? mixer.regs[mixer.index] : mixer.index;
        },
        [](uint16_t port, uint8_t v) {
            mixer.accesses++;
            if (port == kPort + 5) {
                // A data access leaves the index alone and raises no interrupt; only a select
                // does.
                mixer.regs[mixer.index] = v;
                return;
            }
            mixer.index = v;
            // Raised after the index is stored, which is the harmful moment: a handler let in now
            // would select its own register, and the foreground's data access would go there.
            if (mixer.irqOnSelect && vpc::InterruptNesting() == 0) vpc::PulseIrq(5);
        });
}

// The card's mixer registers, reached through its ports as a program would.
void SetCardMixer(uint8_t reg, uint8_t v) {
    vpc::PortOut(kPort + 4, reg);
    vpc::PortOut(kPort + 5, v);
}
uint8_t CardMixer(uint8_t reg) {
    vpc::PortOut(kPort + 4, reg);
    return vpc::PortIn(kPort + 5);
}

// Keeps the low eight bits, so the result has two digits for any input.
std::string Hex2(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

struct KeyCase {
    const char* what;
    // Goes into Settings.UseSbMixer. In the cases, 2 makes all the controls work, while 1 leaves
    // the gain and tone registers unchanged.
    uint8_t useSbMixer;
    std::vector<std::pair<uint8_t, uint8_t>> before;  // register, value
    std::vector<uint16_t> keys;
    std::vector<std::pair<uint8_t, uint8_t>> after;
};

// BIOS key codes: the scan code in the high byte and 0 as the character. F1 to F10 and their
// shifted forms are consecutive, but F11 and F12 have codes apart, from 0x85 on.
constexpr uint16_t F1 = 0x3B00, ShiftF1 = 0x5400, F2 = 0x3C00, ShiftF2 = 0x5500, F3 = 0x3D00, F7 = 0x4100,
                   ShiftF7 = 0x5A00, F9 = 0x4300, ShiftF9 = 0x5C00, F10 = 0x4400, F11 = 0x8500, ShiftF12 = 0x8800;

}  // namespace

TEST(MixerPanel, KeysSelectThenStepTheSelectedControl) {
    // A step starts from the mean of both channels and is written to both: F0 holds 15 and 0, mean
    // 7, so one step up gives 88. Gain and tone registers also get their old level in the low
    // bits: bass A0 and 50 hold 10 and 5, mean 7, up to 8, giving 8A and 85. A key for a control
    // not yet selected just selects it, hence the doubled keys. ShiftF1 + 0x0900 is Shift+F10.
    const KeyCase cases[] = {
        {"F1 selected at start steps the DAC at once", 2, {{0x04, 0x88}}, {F1}, {{0x04, 0x99}}},
        {"DAC steps centre the balance", 2, {{0x04, 0xF0}}, {F1}, {{0x04, 0x88}}},
        {"DAC wraps up", 2, {{0x04, 0xFF}}, {F1}, {{0x04, 0x00}}},
        {"DAC wraps down", 2, {{0x04, 0x00}}, {ShiftF1}, {{0x04, 0xFF}}},
        {"F2 first only selects", 2, {{0x0A, 0x03}}, {F2}, {{0x0A, 0x03}}},
        {"F2 again raises the microphone", 2, {{0x0A, 0x03}}, {F2, F2}, {{0x0A, 0x04}}},
        {"microphone wraps up, upper bits dropped", 2, {{0x0A, 0xFF}}, {F2, F2}, {{0x0A, 0x00}}},
        {"microphone wraps down", 2, {{0x0A, 0x00}}, {ShiftF2, ShiftF2}, {{0x0A, 0x07}}},
        {"master; selecting the DAC leaves it alone", 2, {{0x22, 0x3C}, {0x04, 0x11}}, {F3, F3, ShiftF1},
         {{0x22, 0x88}, {0x04, 0x11}}},
        {"input gain keeps each channel's old gain below", 2, {{0x3F, 0xC0}, {0x40, 0x40}}, {F7, F7},
         {{0x3F, 0xC3}, {0x40, 0xC1}}},
        {"input gain wraps down", 2, {{0x3F, 0x00}, {0x40, 0x00}}, {F7, ShiftF7}, {{0x3F, 0xC0}, {0x40, 0xC0}}},
        {"bass keeps each channel's old level below", 2, {{0x46, 0xA0}, {0x47, 0x50}}, {F11, F11},
         {{0x46, 0x8A}, {0x47, 0x85}}},
        {"treble down", 2, {{0x44, 0x00}, {0x45, 0x10}}, {ShiftF12, ShiftF12}, {{0x44, 0xF0}, {0x45, 0xF1}}},
        {"gain and tone only with the SB16 mixer", 1, {{0x3F, 0x40}, {0x46, 0x50}}, {F7, F7, F11, F11},
         {{0x3F, 0x40}, {0x46, 0x50}}},
        {"F10 changes nothing", 2, {{0x04, 0x55}}, {F10, F10, ShiftF1 + 0x0900}, {{0x04, 0x55}}},
    };
    for (const KeyCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            Settings.UseSbMixer = c.useSbMixer;
            for (auto& rv : c.before) SetCardMixer(rv.first, rv.second);
            std::string taken;
            // Records whether the panel took each key. Taken does not mean changed: a key that
            // only selects, or whose control is not available, must return true as well.
            for (uint16_t key : c.keys) taken += HandleMixerKey(kPort, key) ? "1" : "0";
            harness::Note(taken);
            for (auto& rv : c.after) harness::Note(" " + Hex2(CardMixer(rv.first)));
        });
        // One '1' for each key, then the registers: the input gain case expects "11 C3 C1".
        std::string expected(c.keys.size(), '1');
        for (auto& rv : c.after) expected += " " + Hex2(rv.second);
        EXPECT_EQ(o.notes, expected) << c.what << o.errors;
    }
}

TEST(MixerPanel, OnlyTheTwentyFourFunctionKeysBelongToThePanel) {
    harness::Outcome o = harness::RunOnMachine([] {
        InstallFixtureMixer();
        mixer.regs[0x04] = 0x88;
        std::string s;
        // Ctrl+F1, Alt+F1, Ctrl+F12, F1 with a character, Esc, 'q'
        for (uint16_t key : {0x5E00, 0x6800, 0x8A00, 0x3B01, 0x011B, 0x1071})
            s += HandleMixerKey(kPort, (uint16_t)key) ? "1" : "0";
        uint16_t control;
        bool up;
        // The first and last keys of the consecutive ranges, and both separate pairs. The result
        // is the control's number, 1 to 12, and the direction: u for the plain key, d for the
        // shifted one.
        for (uint16_t key : {0x3B00, 0x4400, 0x8500, 0x8600, 0x5400, 0x5D00, 0x8700, 0x8800}) {
            bool found = MatchMixerKey(key, control, up);
            s += " " + std::to_string(found ? control : 0) + (up ? "u" : "d");
        }
        // The register still at 88 and the count at 0 show that neither refusing a key nor
        // matching one touches the mixer.
        harness::Note(s + " " + Hex2(mixer.regs[0x04]) + " " + std::to_string(mixer.accesses));
    });
    EXPECT_EQ(o.notes, "000000 1u 10u 11u 12u 1d 10d 11d 12d 88 0");
}

struct FieldCase {
    // The number of the function key. It is stored in SelectedControl directly, so no key press
    // changes a register first.
    uint16_t control;
    uint8_t useSbMixer;
    std::vector<std::pair<uint8_t, uint8_t>> regs;
    const char* field;
};

TEST(MixerPanel, FieldShowsTheSelectedControlInFifteenCharacters) {
    // Levels are shown left x right. F3 in the DAC's register is 15 and 3; the microphone shows
    // the low three bits, so FE gives 6. Gains show the factor from the top two bits: C0 holds 3,
    // which is 8, and 7F holds 1, which is 2. A control the setting rules out keeps its name and
    // shows blanks for the value.
    const FieldCase cases[] = {
        {1, 2, {{0x04, 0xF3}}, "F1(DAC)   15x 3"},
        {2, 2, {{0x0A, 0xFE}}, "F2(Mic)       6"},
        {3, 2, {{0x22, 0x0A}}, "F3(Master) 0x10"},
        {4, 2, {{0x26, 0x12}}, "F4(FM)     1x 2"},
        {5, 2, {{0x28, 0xCC}}, "F5(CD)    12x12"},
        {6, 2, {{0x2E, 0x99}}, "F6(Line)   9x 9"},
        {7, 2, {{0x3F, 0xC0}, {0x40, 0x7F}}, "F7(Inp.Gain)8x2"},
        {8, 2, {{0x41, 0x3F}, {0x42, 0x80}}, "F8(Out.Gain)1x4"},
        {7, 1, {{0x3F, 0xC0}}, "F7(Inp.Gain)   "},
        {10, 2, {}, "F10(CDSync)none"},
        {11, 2, {{0x46, 0xF0}, {0x47, 0x8F}}, "F11(Bass) 15x 8"},
        {12, 2, {{0x44, 0x00}, {0x45, 0x30}}, "F12(Trebl) 0x 3"},
        {12, 0, {{0x44, 0x00}}, "F12(Trebl)     "},
    };
    for (const FieldCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            Settings.UseSbMixer = c.useSbMixer;
            for (auto& rv : c.regs) SetCardMixer(rv.first, rv.second);
            SelectedControl = c.control;
            Text t;
            MixerField(kPort, t);
            // The text is taken by its length, without relying on a terminating zero.
            harness::Note(std::string(t.ch, t.len));
        });
        EXPECT_EQ(o.notes, c.field) << c.control;
    }
}

TEST(MixerPanel, AnUnreachableMixerShowsZeroAndIgnoresKeys) {
    harness::Outcome o = harness::RunOnMachine([] {
        Settings.UseDigPak = 1;
        Settings.UseSbMixer = 0;
        InstallFixtureMixer();
        mixer.regs[0x04] = 0x77;
        // The DAC is selected from the start, so this key asks for a step at once; with a
        // reachable mixer, 77 would become 88.
        HandleMixerKey(kPort, F1);
        Text t;
        MixerField(kPort, t);
        harness::Note(std::string(t.ch, t.len) + " " + Hex2(mixer.regs[0x04]) + " " + std::to_string(mixer.accesses));
    });
    EXPECT_EQ(o.notes, "F1(DAC)    0x 0 77 0");
}

namespace {

uint8_t statusSeen;
int handlerRuns;
// Does what a card's interrupt handler does to the mixer: it selects 82h and reads the status,
// which moves the index. The last write tells the interrupt controller that the interrupt is
// finished; without it IRQ 5 would not come a second time.
void CardHandler() {
    handlerRuns++;
    OutPortB(kPort + 4, 0x82);
    statusSeen = InPortB(kPort + 5);
    OutPortB(0x20, 0x20);
}

}  // namespace

TEST(MixerPanel, AHandlersMixerAccessNeverSplitsASelectAndDataPair) {
    harness::Outcome o = harness::RunOnMachine([] {
        InstallFixtureMixer();
        mixer.regs[0x22] = 0xAA;
        mixer.regs[0x82] = 0x02;
        // IRQ 5 arrives as interrupt 0Dh, 8 + 5. The vector is set before the line is unmasked.
        SetVector(0x0D, HandlerAddress(CardHandler));
        OutPortB(0x21, (uint8_t)(InPortB(0x21) & ~0x20));  // unmask IRQ 5
        // On just for the two pairs under test, one read and one write. If the handler got inside
        // them, the read would return 02 from register 82h instead of AA, and 5A would land in 82h
        // instead of 04h.
        mixer.irqOnSelect = true;
        uint8_t read = MixerRead(kPort, 0x22);
        MixerWrite(kPort, 0x04, 0x5A);
        mixer.irqOnSelect = false;
        harness::Note(Hex2(read) + " " + Hex2(mixer.regs[0x04]) + " " + Hex2(mixer.regs[0x82]) + " " +
                      Hex2(statusSeen) + " " + std::to_string(handlerRuns));
    });
    // The handler ran once per pair (it saw its status), after the pair.
    EXPECT_EQ(o.notes, "AA 5A 02 02 2") << o.errors;
}

namespace {

// An AIL 3 driver's entry: function 0400h sets the volume from DX, or with
// DX = FFFFh returns it in AL. Records each call.
uint8_t ailVolume;
void InstallFixtureAil(uint8_t volume) {
    ailVolume = volume;
    FarPtr entry = vpc::AllocNativeAddress();
    vpc::MapNative(
        entry,
        [](Regs& r) {
            // Recorded before the answer overwrites AX, so the note shows the call as it was made.
            char buf[48];
            snprintf(buf, sizeof buf, "[%04X %04X %04X]", r.ax, r.bx, r.dx);
            harness::Note(buf);
            if (r.ax == 0x0400 && r.dx == 0xFFFF)
                r.ax = ailVolume;
            else if (r.ax == 0x0400)
                ailVolume = (uint8_t)r.dx;
        },
        "AIL 3 fixture");
    // Makes the driver look loaded and initialised. The handle comes back as BX in the recorded
    // calls, and the two settings send the DAC to the driver instead of the mixer chip.
    SoundDriver.Entry = entry;
    SoundDriver.Handle = 0x1234;
    SoundDriver.Initialised = true;
    Settings.UseDigPak = 2;
    Settings.UseSbMixer = 0;
}

}  // namespace

TEST(MixerPanel, TheDacGoesThroughTheAil3DriverWhenTheMixerIsNotUsed) {
    harness::Outcome o = harness::RunOnMachine([] {
        InstallFixtureMixer();
        InstallFixtureAil(120);
        // MixerRead runs before the outer Note, so the driver's bracketed record stands in front
        // of the value. A volume of 120 reads as 15 on both sides, FF.
        harness::Note(Hex2(MixerRead(kPort, 0x04)) + " ");
        HandleMixerKey(kPort, ShiftF1);  // 15 down to 14 on both sides: DX = 28 * 4
        // Register 22h is not the DAC: it reads as 00 with neither a driver call nor a port
        // access.
        harness::Note(" " + Hex2(MixerRead(kPort, 0x22)) + " " + std::to_string(mixer.accesses));
    });
    EXPECT_EQ(o.notes, "[0400 1234 FFFF]FF [0400 1234 FFFF][0400 1234 0070] 00 0");

    // Query answers above 120 wrap when both nibbles are built; no driver,
    // no call.
    o = harness::RunOnMachine([] {
        // 255 / 8 is 31, too large for a nibble; 31 * 16 + 31 is 020Fh, and its low byte 0F is
        // what comes back.
        InstallFixtureAil(255);
        harness::Note(Hex2(MixerRead(kPort, 0x04)));
        SoundDriver.Initialised = false;
        harness::Note(" " + Hex2(MixerRead(kPort, 0x04)));
    });
    EXPECT_EQ(o.notes, "[0400 1234 FFFF]0F 00");
}

namespace {

// Four pairs, one for each output: the channel that feeds it, then its volume.
std::string Channels(const uint8_t v[8]) {
    std::string s;
    for (int i = 0; i < 8; i++) s += (i ? " " : "") + Hex2(v[i]);
    return s;
}

std::string Field() {
    Text t;
    MixerField(kPort, t);
    return std::string(t.ch, t.len);
}

struct CdCase {
    const char* what;
    uint8_t start[8];  // all zero: the drive's own setting is left
    std::vector<uint16_t> keys;
    const char* field;
    const char* after;  // the drive's channel info afterwards
};

}  // namespace

TEST(MixerPanel, TheCdDriveVolumeIsSetThroughTheDrive) {
    // The first F9 selects and the second steps. In the third case outputs 0 and 1 have volumes 10
    // and 21, mean 15, so the step gives 16, 10h in both. Their channel numbers, and outputs 2 and
    // 3 as a whole, must come back as they were.
    const CdCase cases[] = {
        {"the drive's own 255 steps up to 0", {}, {F9, F9}, "F9(CDD)       0", "00 00 01 00 02 00 03 00"},
        {"selecting only shows", {}, {F9}, "F9(CDD)     255", "00 FF 01 FF 02 00 03 00"},
        {"the mean of outputs 0 and 1, channels and outputs 2, 3 kept",
         {1, 10, 0, 21, 3, 7, 2, 9}, {F9, F9}, "F9(CDD)      16", "01 10 00 10 03 07 02 09"},
        {"0 steps down to 255", {0, 0, 1, 1, 2, 0, 3, 0}, {ShiftF9, ShiftF9}, "F9(CDD)     255",
         "00 FF 01 FF 02 00 03 00"},
    };
    for (const CdCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            // Comes before any request to the drive, the preset included.
            InitCdAccess();
            bool preset = false;
            for (uint8_t b : c.start) preset = preset || b != 0;
            if (preset) CdAudioChannelControl(c.start);
            for (uint16_t key : c.keys) HandleMixerKey(kPort, key);
            uint8_t v[8];
            // Asks the drive again, so the result shows what reached it and not merely what the
            // panel displays.
            CdAudioChannelInfo(v);
            harness::Note(Field() + "|" + Channels(v));
        });
        EXPECT_EQ(o.notes, std::string(c.field) + "|" + c.after) << c.what << o.errors;
    }
}

TEST(MixerPanel, WithoutAnAnswerFromTheDriveTheCdVolumeIsUnknownAndLeftAlone) {
    // No MSCDEX: the keys only select, no request reaches the drive.
    harness::Outcome o = harness::RunOnMachine(
        [] {
            InitCdAccess();
            HandleMixerKey(kPort, F9);
            // The control is selected by now, so this press would be a step if the volume were
            // known.
            HandleMixerKey(kPort, F9);
            harness::Note(Field());
        },
        {{"VPC_MSCDEX", "absent"}});
    EXPECT_EQ(o.notes, "F9(CDD)     ???") << o.errors;
    EXPECT_EQ(harness::ReportNumber(o.report, "cd_requests"), 0);

    // An MSCDEX that answers the channel query done with "unknown command"
    // but without the error bit, leaving the block as it was.
    o = harness::RunOnMachine([] {
        // Sends the requests through INT 2Fh, where the fixture below can catch them; direct calls
        // would go past it.
        Settings.DirectDriverCall = 0;
        InitCdAccess();
        static FarPtr previous;
        // The old vector is read from the interrupt table, offset first and then segment, before
        // it is replaced. It is static so that the handler, which captures nothing, can reach it.
        previous = MakeFar(vpc::Read16(0x2F * 4 + 2), vpc::Read16(0x2F * 4));
        vpc::NativeVector(
            0x2F,
            [](Regs& r) {
                // ES:BX points to the request header, which holds the command at offset 2, the
                // status at 3 and the address of the control block at 14.
                uint32_t h = vpc::Linear(MakeFar(r.es, r.bx));
                uint32_t block = vpc::Linear(MakeFar(vpc::Read16(h + 16), vpc::Read16(h + 14)));
                // Matches one request only: a driver call (1510h) with IOCTL input (3) whose
                // control block asks for the audio channel info (4).
                if (r.ax == 0x1510 && vpc::Read8(h + 2) == 3 && vpc::Read8(block) == 4) {
                    // 0100h is the done bit and 3 the code for an unknown command; the error bit,
                    // 8000h, is left clear.
                    vpc::Write16(h + 3, 0x0103);
                    return;
                }
                // Everything else goes on to the real MSCDEX, so the drive is still found and
                // answers its other requests.
                vpc::CallCode(previous, r);
            },
            "MSCDEX without channel info");
        // Selects without stepping; the F9 after it is the step that must not be sent, since there
        // is no known volume to start from.
        HandleMixerKey(kPort, ShiftF9);
        HandleMixerKey(kPort, F9);
        // Taken while the fixture still catches the query, before the setting changes.
        harness::Note(Field() + "|");
        Settings.DirectDriverCall = 1;  // past the fixture, to the drive itself
        uint8_t v[8];
        CdAudioChannelInfo(v);
        harness::Note(Channels(v));
    });
    EXPECT_EQ(o.notes, "F9(CDD)     ???|00 FF 01 FF 02 00 03 00") << o.errors;
}
