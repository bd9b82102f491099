// Hardware facts of the Sound Blaster 16, the 8237 DMA controllers and the
// 8259 interrupt controllers, and the output path the settings choose.
#pragma once
#include <stdint.h>

#include "../config/settings.h"

// DSP and mixer ports, relative to the card's base port.
constexpr uint16_t SbMixerIndex = 0x04;
constexpr uint16_t SbMixerData = 0x05;
constexpr uint16_t DspReset = 0x06;
constexpr uint16_t DspReadData = 0x0A;
constexpr uint16_t DspWriteCommand = 0x0C;  // read: bit 7 = busy
constexpr uint16_t DspReadStatus = 0x0E;    // bit 7 = data available; a read acknowledges the 8-bit interrupt
constexpr uint16_t DspAck16 = 0x0F;         // a read acknowledges the 16-bit interrupt
constexpr uint8_t DspReady = 0xAA;          // the DSP's answer to a reset

// Mixer registers.
constexpr uint8_t MixDacVolume = 0x04;
constexpr uint8_t MixMicVolume = 0x0A;
constexpr uint8_t MixMasterVolume = 0x22;
constexpr uint8_t MixIrqSetup = 0x80;   // bit 0 IRQ 2, 1 IRQ 5, 2 IRQ 7, 3 IRQ 10
constexpr uint8_t MixDmaSetup = 0x81;   // bit n = channel n
constexpr uint8_t MixIrqStatus = 0x82;  // bit 0 8-bit DMA, bit 1 16-bit DMA interrupt
constexpr uint8_t IrqStatus8 = 0x01;
constexpr uint8_t IrqStatus16 = 0x02;

// DSP commands.
constexpr uint8_t DspTimeConstant = 0x40;
constexpr uint8_t DspOutputRate = 0x41;
constexpr uint8_t DspBlockSize = 0x48;
constexpr uint8_t DspSingle8Old = 0x14;  // 8-bit output before DSP 4: length follows
constexpr uint8_t DspAuto8Old = 0x1C;    // of the 48h block size
// DSP 4 transfers: + 8 to record; a mode byte and the length follow.
constexpr uint8_t Dsp16Single = 0xB0;
constexpr uint8_t Dsp16Auto = 0xB4;  // FIFO off
constexpr uint8_t Dsp16AutoFifo = 0xB6;
constexpr uint8_t Dsp8Single = 0xC0;
constexpr uint8_t Dsp8AutoFifo = 0xC6;
constexpr uint8_t DspPause8 = 0xD0;
constexpr uint8_t DspSpeakerOn = 0xD1;
constexpr uint8_t DspPause16 = 0xD5;
constexpr uint8_t DspExitAuto16 = 0xD9;  // the card stops at the end of the current block
constexpr uint8_t DspExitAuto8 = 0xDA;
constexpr uint8_t DspGetVersion = 0xE1;
constexpr uint8_t DspModeSigned = 0x10;
constexpr uint8_t DspModeStereo = 0x20;

// 8259 interrupt controllers.
constexpr uint16_t PicMasterCommand = 0x20;
constexpr uint16_t PicMasterMask = 0x21;
constexpr uint16_t PicSlaveCommand = 0xA0;
constexpr uint16_t PicSlaveMask = 0xA1;
constexpr uint8_t PicReadInService = 0x0B;  // OCW3
constexpr uint8_t PicSpecificEoi = 0x60;    // + line within the controller
constexpr uint8_t PicCascadeLine = 2;

// The output path of every output operation.
enum OutputPathKind : uint8_t { DirectOutput, Ail3Output, DigPakOutput };
inline OutputPathKind OutputPath() {
    if (Settings.UseDigPak == 0) return DirectOutput;
    return Settings.UseDigPak == 2 ? Ail3Output : DigPakOutput;
}
