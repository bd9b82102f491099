#include "mixer.h"

#include "../cdrom/cdrom.h"
#include "../config/settings.h"
#include "../platform/platform.h"
#include "../soundblaster/soundblaster.h"
#include "../sounddriver/sounddriver.h"

uint16_t SelectedControl = 1;

const char* const MixerLabels[MixerControlCount] = {
    "F1(DAC)   ",   "F2(Mic)   ",   "F3(Master)", "F4(FM)    ", "F5(CD)    ",  "F6(Line)  ",
    "F7(Inp.Gain)", "F8(Out.Gain)", "F9(CDD)   ", "F10(CDSync)", "F11(Bass) ", "F12(Trebl)",
};

const uint8_t MixerRegisters[6] = {0x04, 0x0A, 0x22, 0x26, 0x28, 0x2E};

const uint16_t MixerKeysUp[MixerControlCount] = {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00, 0x4000,
                                                 0x4100, 0x4200, 0x4300, 0x4400, 0x8500, 0x8600};
const uint16_t MixerKeysDown[MixerControlCount] = {0x5400, 0x5500, 0x5600, 0x5700, 0x5800, 0x5900,
                                                   0x5A00, 0x5B00, 0x5C00, 0x5D00, 0x8700, 0x8800};

namespace {

constexpr uint8_t MixerDac = 0x04;
constexpr uint8_t MixerMic = 0x0A;

constexpr uint16_t ControlMic = 2;
constexpr uint16_t ControlInputGain = 7;
constexpr uint16_t ControlOutputGain = 8;
constexpr uint16_t ControlCdDrive = 9;
constexpr uint16_t ControlCdSync = 10;
constexpr uint16_t ControlBass = 11;
constexpr uint16_t ControlTreble = 12;

bool DirectMixer() { return Settings.UseDigPak == 0 || Settings.UseSbMixer != 0; }

bool AilVolume() { return Settings.UseDigPak == 2 && SoundDriver.Initialised; }

// The left register of a control with a register per channel (7, 8, 11,
// 12); the right one follows it.
uint8_t LeftRegister(uint16_t control) {
    switch (control) {
        case ControlInputGain: return 0x3F;
        case ControlOutputGain: return 0x41;
        case ControlBass: return 0x46;
        default: return 0x44;  // treble
    }
}

bool IsGain(uint16_t control) { return control == ControlInputGain || control == ControlOutputGain; }

// The drive's audio channel info: input channel and volume of outputs 0 to
// 3. False without MSCDEX or when the drive did not answer: a request that
// failed, was not served, or came back done with an error code but without
// the error bit (some MSCDEX versions answer an unsupported IOCTL so) leaves
// a zero block, which would be shown as level 0 and, written back, would
// put input 0 on every output at volume 1.
bool ReadCdVolumes(uint8_t info[8]) {
    if (!CheckMscdex(false)) return false;
    CdAudioChannelInfo(info);
    return (RequestStatus & (StatusError | StatusDone | 0x00FF)) == StatusDone;
}

// One step up or down, wrapping around at the ends of 0..range-1.
uint8_t Step(uint8_t level, bool up, uint16_t range) {
    return (uint8_t)((level + (up ? 1u : range - 1u)) % range);
}

void AdjustControl(uint16_t port, uint16_t control, bool up) {
    if (control == ControlMic) {
        MixerWrite(port, MixerMic, Step((uint8_t)(MixerRead(port, MixerMic) % 8), up, 8));
    } else if (control <= 6) {
        uint8_t reg = MixerRegisters[control - 1];
        uint8_t v = MixerRead(port, reg);
        uint8_t n = Step((uint8_t)(((v >> 4) + (v & 15)) / 2), up, 16);
        MixerWrite(port, reg, (uint8_t)(n * 16 + n));
    } else if (control == ControlCdDrive) {
        uint8_t info[8];
        if (!ReadCdVolumes(info)) return;
        uint8_t n = Step((uint8_t)((info[1] + info[3]) / 2), up, 256);
        uint8_t position[8];
        CdQChannelInfo(position);
        info[1] = n;
        info[3] = n;
        CdAudioChannelControl(info);
    } else if (control != ControlCdSync && Settings.UseSbMixer == 2) {
        // Gain in bits 7-6 or tone level in bits 7-4; the lower bits take the
        // channel's previous level.
        uint8_t shift = IsGain(control) ? 6 : 4;
        uint8_t reg = LeftRegister(control);
        uint8_t l = (uint8_t)(MixerRead(port, reg) >> shift);
        uint8_t r = (uint8_t)(MixerRead(port, (uint8_t)(reg + 1)) >> shift);
        uint8_t n = Step((uint8_t)((l + r) / 2), up, (uint16_t)(256u >> shift));
        MixerWrite(port, reg, (uint8_t)((n << shift) + l));
        MixerWrite(port, (uint8_t)(reg + 1), (uint8_t)((n << shift) + r));
    }
}

void AppendNibbles(Text& t, uint8_t left, uint8_t right) {
    AppendUnsigned(t, left, 2);
    AppendChar(t, 'x');
    AppendUnsigned(t, right, 2);
}

}  // namespace

bool MatchMixerKey(uint16_t key, uint16_t& control, bool& up) {
    for (uint16_t i = 0; i < MixerControlCount; i++)
        if (MixerKeysUp[i] == key) {
            control = (uint16_t)(i + 1);
            up = true;
            return true;
        }
    for (uint16_t i = 0; i < MixerControlCount; i++)
        if (MixerKeysDown[i] == key) {
            control = (uint16_t)(i + 1);
            up = false;
            return true;
        }
    return false;
}

bool HandleMixerKey(uint16_t port, uint16_t key) {
    uint16_t control;
    bool up;
    if (!MatchMixerKey(key, control, up)) return false;
    if (control != SelectedControl)
        SelectedControl = control;
    else
        AdjustControl(port, control, up);
    return true;
}

void MixerField(uint16_t port, Text& field) {
    uint16_t control = SelectedControl;
    SetText(field, MixerLabels[control - 1]);
    if (control == ControlMic) {
        AppendUnsigned(field, MixerRead(port, MixerMic) % 8, 5);
    } else if (control <= 6) {
        uint8_t v = MixerRead(port, MixerRegisters[control - 1]);
        AppendNibbles(field, (uint8_t)(v >> 4), (uint8_t)(v & 15));
    } else if (control == ControlCdDrive) {
        uint8_t info[8];
        if (ReadCdVolumes(info))
            AppendUnsigned(field, (uint16_t)((info[1] + info[3]) / 2), 5);
        else
            AppendChars(field, "  ???");
    } else if (control == ControlCdSync) {
        AppendChars(field, "none");
    } else if (Settings.UseSbMixer != 2) {
        AppendChars(field, IsGain(control) ? "   " : "     ");
    } else if (IsGain(control)) {
        uint8_t reg = LeftRegister(control);
        AppendUnsigned(field, 1u << (MixerRead(port, reg) >> 6), 1);
        AppendChar(field, 'x');
        AppendUnsigned(field, 1u << (MixerRead(port, (uint8_t)(reg + 1)) >> 6), 1);
    } else {
        uint8_t reg = LeftRegister(control);
        AppendNibbles(field, (uint8_t)(MixerRead(port, reg) >> 4), (uint8_t)(MixerRead(port, (uint8_t)(reg + 1)) >> 4));
    }
}

// On the card's own mixer the register select and the data access are one
// pair with interrupts off (the card's handler selects its status register
// on the same ports).
uint8_t MixerRead(uint16_t port, uint8_t reg) {
    if (DirectMixer()) return ReadMixer(port, reg);
    if (reg == MixerDac && AilVolume()) {
        uint8_t x = (uint8_t)(AilQueryVolume() >> 3);
        return (uint8_t)(x * 16 + x);
    }
    return 0;
}

void MixerWrite(uint16_t port, uint8_t reg, uint8_t value) {
    if (DirectMixer())
        WriteMixer(port, reg, value);
    else if (reg == MixerDac && AilVolume()) {
        AilSetVolume((uint16_t)(((value >> 4) + (value & 15)) * 4));
    }
}
