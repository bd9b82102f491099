// DSP and DMA programming: the 8237 channel over the ring, the DSP's output
// commands, stopping, and the master volume.
#include "../config/settings.h"
#include "../platform/dosapi.h"
#include "../sounddriver/sounddriver.h"
#include "sbhw.h"
#include "soundblaster.h"
#include "wavheader.h"

bool Running = false;
uint16_t StallTicks = 9;
bool FirstVolume = true;
uint16_t CountPort = 0;
uint8_t Stereo = 0;

namespace {

// Polls of the busy bit before a byte goes to the DSP regardless, about
// 65 ms at ISA speed: a wedged card must not hang the program.
constexpr uint16_t DspBusyPollLimit = 65535;

struct DmaChannelPorts {
    uint8_t channel;
    uint8_t page, address, count, mask, mode, flipFlop;
};

// Channels 2 and 4 are never used (floppy disk and cascade).
const DmaChannelPorts kDmaChannels[] = {
    {0, 0x87, 0x00, 0x01, 0x0A, 0x0B, 0x0C},
    {1, 0x83, 0x02, 0x03, 0x0A, 0x0B, 0x0C},
    {3, 0x82, 0x06, 0x07, 0x0A, 0x0B, 0x0C},
    {5, 0x8B, 0xC4, 0xC6, 0xD4, 0xD6, 0xD8},
    {6, 0x89, 0xC8, 0xCA, 0xD4, 0xD6, 0xD8},
    {7, 0x8A, 0xCC, 0xCE, 0xD4, 0xD6, 0xD8},
};

// The 16-bit ring covers its 128 KB page but for the last 32 bytes: some
// emulated DMA controllers cannot read a page's last word (DOSBox 0.74 quits
// on it). 32 bytes keep each half a whole number of paragraphs and frames.
constexpr int32_t kRing16Bytes = 131072 - 32;
constexpr int32_t kRing8Bytes = 65536;

constexpr uint8_t kDmaMaskOn = 0x04;
constexpr uint8_t kDmaModePlay = 0x58;    // single transfer, auto-initialise, read from memory
constexpr uint8_t kDmaModeRecord = 0x54;  // the same, writing to memory

const DmaChannelPorts* FindDmaChannel(uint16_t channel, bool sixteenBitSide) {
    for (const DmaChannelPorts& c : kDmaChannels)
        if (c.channel == channel && (c.channel >= 4) == sixteenBitSide) return &c;
    return nullptr;
}

// A 16-bit register of the 8237, low byte first (after the flip-flop clear).
void WriteDmaWord(uint8_t port, uint16_t v) {
    OutPortB(port, LowByte(v));
    OutPortB(port, HighByte(v));
}

bool SixteenBitData() { return WavHeader.BitsPerSample == 16; }

void WriteDspWord(uint16_t port, uint16_t v) {
    WriteDsp(port, LowByte(v));
    WriteDsp(port, HighByte(v));
}

void WriteDspRate(uint16_t port) {
    uint16_t rate = (uint16_t)WavHeader.SamplesPerSec;
    WriteDsp(port, DspOutputRate);
    WriteDsp(port, HighByte(rate));
    WriteDsp(port, LowByte(rate));
}

// The half behind the last block has been silenced in this run.
bool LastSilenced = false;

// The command that ends the running auto-initialised transfer at the end of
// its current block, or 0 when none runs (or the DSP has none).
uint8_t AutoInitExit = 0;

// The DSP's command that ends an auto-initialised transfer at the end of its
// current block, or 0 when this DSP has none for the data width.
uint8_t ExitCommand(bool sixteen) {
    if (SbCard.DspMajor == 4) return sixteen ? DspExitAuto16 : DspExitAuto8;
    if (SbCard.DspMajor >= 2 && SbCard.DspMajor < 4 && !sixteen) return DspExitAuto8;
    return 0;
}

// The range's last, shorter block waiting for the card to stop, or -1.
int32_t DeferredLastBlock = -1;

void StartDirect(int32_t length, bool autoInit, bool record) {
    uint16_t port = SbCard.Port;
    uint8_t recordBit = record ? 8 : 0;
    bool sixteen = SixteenBitData();
    if (length <= 1 && sixteen)
        length = 2;
    else if (length == 0 && !sixteen)
        length = 1;
    if (SbCard.DspMajor < 4 && !sixteen) {
        // The rate went to the DSP as a time constant with the channel.
        if (autoInit) {
            WriteDsp(port, DspBlockSize);
            WriteDspWord(port, (uint16_t)(length - 1));
            WriteDsp(port, DspAuto8Old);
        } else {
            WriteDsp(port, DspSingle8Old);
            WriteDspWord(port, (uint16_t)(length - 1));
        }
    } else if (SbCard.DspMajor < 4) {
        WriteDspRate(port);
        WriteDsp(port, (uint8_t)((autoInit ? Dsp16Auto : Dsp16Single) + recordBit));
        WriteDsp(port, Stereo ? DspModeSigned | DspModeStereo : DspModeSigned);
        WriteDspWord(port, (uint16_t)(length / 2 - 1));
    } else if (SbCard.DspMajor == 4) {
        WriteDspRate(port);
        if (autoInit && !sixteen) {
            WriteDsp(port, (uint8_t)(Dsp8AutoFifo + recordBit));
        } else if (autoInit) {
            WriteLn();
            WriteDsp(port, (uint8_t)(Dsp16AutoFifo + recordBit));
            // In whole kilobytes, rounded up: the 16-bit ring is 128k but
            // for its last few bytes.
            WriteDecimal((RingSize + 1023) / 1024, 0);
            WriteLine(record ? "k DMA 16 bit ADC auto-init mode with FIFO enabled!"
                             : "k DMA 16 bit DAC auto-init mode with FIFO enabled!");
        } else {
            WriteDsp(port, (uint8_t)((sixteen ? Dsp16Single : Dsp8Single) + recordBit));
        }
        uint8_t modeByte = Stereo ? DspModeStereo : 0;
        if (sixteen) modeByte |= DspModeSigned;
        WriteDsp(port, modeByte);
        WriteDspWord(port, (uint16_t)(length / (WavHeader.BitsPerSample / 8) - 1));
    }
    // A DSP above version 4 is not known to take these commands: nothing is
    // written.
    AutoInitExit = autoInit ? ExitCommand(sixteen) : 0;
}

FarPtr RecordRing() { return MakeFar(PeekW(FarAdd(SoundRecord, 2)), PeekW(SoundRecord)); }

// The DigPak play mode, and the AIL 3 format code of the same stream.
uint16_t DigPakPlayMode() { return (uint16_t)((SixteenBitData() ? 2 : 0) + (Stereo ? 1 : 0)); }
uint16_t AilFormat() { return (uint16_t)((SixteenBitData() ? 1 : 0) + (Stereo ? 2 : 0)); }

// The driver paths: the ring goes to the driver and its modes are set.
uint16_t InitDriverOutput(uint32_t physical, bool record) {
    PokeW(SoundRecord, (uint16_t)(physical & 15));
    PokeW(FarAdd(SoundRecord, 2), (uint16_t)(physical >> 4));
    if (LoadsSoundDriver() && !SoundDriver.Initialised) {
        WriteLine("Sound driver was not initialized.");
        return 0;
    }
    if (OutputPath() == Ail3Output) {
        if (!record) return 1;
        WriteLine("Error: Driver does not support record mode");
        return 0;
    }
    bool postPending = Settings.UsePostPendingTech != 0;
    uint16_t mode = DigPakPlayMode();
    if (DigPakSetPlayMode(mode) != 1) {
        Text t;
        SetText(t, "Error: Driver does not support play mode ");
        AppendUnsigned(t, mode, 0);
        AppendChars(t, mode < 2 ? " (8 bit" : " (16 bit");
        AppendChars(t, (mode & 1) ? " stereo)" : " mono)");
        WriteText(t);
        WriteLn();
        return 0;
    }
    if (!postPending && DigPakSetBackFillBuffer(RecordRing(), (uint16_t)RingSize) != 1) {
        WriteLine("Error: Driver thinks that DMA buffer is invalid (wrong)");
        return 0;
    }
    if (DigPakSetBackFillMode(postPending ? 0 : 1) != 1 && !postPending) {
        WriteLine("Error: Driver does not support DMA back fill mode");
        return 0;
    }
    if (!record) {
        DigPakSetRecordMode(0);
        return 1;
    }
    if (DigPakSetRecordMode(1) != 1) {
        WriteLine("Error: Driver does not support record mode");
        return 0;
    }
    if (postPending) {
        WriteLn();
        WriteLine("Warning: non-DMA recording may result in a poor sound quality.");
    }
    return 1;
}

// The first start of a play run on a driver path starts the driver.
void StartDriver() {
    uint16_t rate = (uint16_t)WavHeader.SamplesPerSec;
    if (OutputPath() == Ail3Output) {
        FarPtr ring = RecordRing();
        FarPtr state = SoundDriver.DriverState;
        PokeW(state, ring.off);
        PokeW(FarAdd(state, 2), ring.seg);
        PokeW(FarAdd(state, 4), (uint16_t)(ring.off + RingSize / 2));
        PokeW(FarAdd(state, 6), ring.seg);
        AilStartPlayback(rate, AilFormat());
    } else if (Settings.UsePostPendingTech == 0) {
        PokeW(FarAdd(SoundRecord, 4), (uint16_t)RingSize);
        PokeW(FarAdd(SoundRecord, 6), (uint16_t)(SoundRecord.off + 12));
        PokeW(FarAdd(SoundRecord, 8), SoundRecord.seg);
        PokeW(FarAdd(SoundRecord, 10), rate);
        DigPakPlayBackFill(SoundRecord);
    }
}

// A block shorter than a half is followed by silence to the half's end: the
// driver plays whole halves. The block is the range's last, in the half the
// feeder put it in; what the driver plays at the moment does not tell which
// half that is (before the start it shows the first half, while the last
// block already lies in the second). The half is reached through its
// physical address, so that no offset wraps inside the segment.
void PadHalfWithSilence(int32_t length) {
    int32_t half = RingSize / 2;
    if (half <= length) return;
    bool second = LastBlockHalf != AnyHalf ? LastBlockHalf == 1 : Running && CurrentHalf() == 0;
    uint32_t at = PhysicalAddress(RecordRing()) + (uint32_t)(second ? half : 0) + (uint32_t)length;
    FillBytes32(FarFromPhysical(at), (uint32_t)(half - length), SixteenBitData() ? 0x00 : 0x80);
}

}  // namespace

void WriteDsp(uint16_t port, uint8_t value) {
    uint16_t command = (uint16_t)(port + DspWriteCommand);
    for (uint16_t n = 0; n < DspBusyPollLimit; n++)
        if ((InPortB(command) & 0x80) == 0) break;
    OutPortB(command, value);
}

uint16_t InitDMADSP(uint32_t physical, uint16_t dma8, uint16_t dma16, bool record) {
    if (OutputPath() != DirectOutput) return InitDriverOutput(physical, record);
    bool eightBitChannel = WavHeader.BitsPerSample == 8 || dma8 == dma16;
    const DmaChannelPorts* c = FindDmaChannel(eightBitChannel ? dma8 : dma16, !eightBitChannel);
    if (!c) {
        WriteLine(eightBitChannel ? "File is 8-bit--invalid 8-bit DMA channel"
                                  : "File is 16-bit--invalid 16-bit DMA channel");
        return 0;
    }
    CountPort = c->count;
    uint16_t page = (uint16_t)(physical >> 16);
    uint16_t address = (uint16_t)physical;
    uint8_t n = (uint8_t)(c->channel & 3);  // the channel within its controller
    OutPortB(c->mask, (uint8_t)(n | kDmaMaskOn));
    OutPortB(c->flipFlop, 0);
    OutPortB(c->mode, (uint8_t)(n | (record ? kDmaModeRecord : kDmaModePlay)));
    if (eightBitChannel) {
        RingSize = kRing8Bytes;
        WriteDmaWord(c->count, (uint16_t)(RingSize - 1));  // bytes
    } else {
        // The 16-bit controller counts words and takes a word address; bit 0
        // of the page becomes address bit 15.
        address = (uint16_t)((address >> 1) | ((page & 1) << 15));
        RingSize = kRing16Bytes;
        WriteDmaWord(c->count, (uint16_t)(RingSize / 2 - 1));  // words
    }
    OutPortB(c->page, LowByte(page));
    WriteDmaWord(c->address, address);
    OutPortB(c->mask, n);
    if (SbCard.DspMajor < 4) {
        WriteDsp(SbCard.Port, DspTimeConstant);
        WriteDsp(SbCard.Port, (uint8_t)(256 - 1000000 / WavHeader.SamplesPerSec));
    }
    WriteDsp(SbCard.Port, DspSpeakerOn);
    return 1;
}

void StartOutput(int32_t length, uint16_t mode, bool record) {
    bool autoInit = mode == 1;
    OutputPathKind path = OutputPath();
    if (path == DirectOutput) {
        StartDirect(length, autoInit, record);
    } else {
        if (!Running) StartDriver();
        PadHalfWithSilence(length);
    }
    uint32_t perSecond = (uint32_t)WavHeader.Channels * (WavHeader.BitsPerSample / 8) * WavHeader.SamplesPerSec;
    if (perSecond != 0) StallTicks = (uint16_t)((uint32_t)(RingSize / 2) * 18u / perSecond + 3);
    if (!Running) {
        LastSilenced = false;
        if (path == DigPakOutput) DigPakStatusWords(DigPakPosting.BusyWord[0], DigPakPosting.BusyWord[1]);
        Running = true;
        // The first block, queued before the start, goes to the driver
        // before the playing half is taken: taken from the idle driver, the
        // half would change when the block starts, and its start would count
        // as a finished half.
        if (DigPakPosting.QueueCount != 0) PostBlock(0, 0);
        LastHalf = CurrentHalf();
    }
}

// A driver cycles through the ring until it is stopped. Once it plays the
// half that holds the range's last block, the other half is filled with
// silence, so that nothing older than the range's end is heard before the
// stop, as the card itself stops at the last block's end. Blocks posted one
// by one are not cycled through.
void SilenceBehindLastBlock() {
    OutputPathKind path = OutputPath();
    if (!Running || LastSilenced || LastBlockHalf == AnyHalf || path == DirectOutput) return;
    if (path == DigPakOutput && Settings.UsePostPendingTech != 0) return;
    if (CurrentHalf() != LastBlockHalf) return;
    uint32_t half = (uint32_t)RingSize / 2;
    uint32_t other = PhysicalAddress(RecordRing()) + (LastBlockHalf == 0 ? half : 0);
    FillBytes32(FarFromPhysical(other), half, SixteenBitData() ? 0x00 : 0x80);
    LastSilenced = true;
}

void FinishWithCurrentBlock() {
    if (AutoInitExit == 0) return;
    WriteDsp(SbCard.Port, AutoInitExit);
    AutoInitExit = 0;
}

// A single-cycle command given while an auto-initialised transfer runs is
// taken differently by different cards: the documented card finishes the
// current block first, others restart at once from wherever the DMA channel
// stands, or never raise the block's interrupt. So on the direct path the
// card is told to stop at the end of the half it plays (the half before the
// last block), and the last block is started on its own once the card has
// stopped and the DMA channel stands at its start: StartDeferredLastBlock,
// from the interrupt that counts that half. Without an exit command the
// block is started at once.
void PlayLastBlock(int32_t length) {
    if (OutputPath() != DirectOutput || ExitCommand(SixteenBitData()) == 0) {
        StartOutput(length, 0, false);
        return;
    }
    DeferredLastBlock = length;
    if (Running) FinishWithCurrentBlock();  // otherwise once the auto-initialised transfer starts
}

bool LastBlockDeferred() { return DeferredLastBlock >= 0; }

void StartDeferredLastBlock() {
    if (DeferredLastBlock < 0 || !Running) return;
    int32_t length = DeferredLastBlock;
    DeferredLastBlock = -1;
    StartOutput(length, 0, false);
}

void StopOutput() {
    OutputPathKind path = OutputPath();
    if (path == DirectOutput || Settings.UseSbMixer != 0) {
        uint8_t v = ReadMixer(SbCard.Port, MixMasterVolume);
        Settings.MasterVolume = (uint8_t)(((v & 0x0F) + (v >> 4)) >> 1);
    } else if (path == Ail3Output && SoundDriver.Initialised) {
        Settings.MasterVolume = (uint8_t)(AilQueryVolume() >> 3);
    }
    // A timer tick must not find the output stopped and a last block still
    // deferred: it would start the block and the output again, and the
    // next run would begin with the output taken as running.
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    DeferredLastBlock = -1;
    AutoInitExit = 0;
    Running = false;
    DigPakPosting.PostToggle = 0;
    DigPakPosting.PostedOutstanding = -1;
    // A block still waiting belongs to this run: posted at the next run's
    // start it would play with its old length, and the next run's first
    // block would find the queue full.
    DigPakPosting.QueueCount = 0;
    RestoreFlags(flags);
    if (path == DirectOutput) {
        WriteDsp(SbCard.Port, DspPause16);
        WriteDsp(SbCard.Port, DspPause8);
    } else if (path == Ail3Output) {
        AilStopPlayback();
    } else {
        DigPakStopSound();
    }
    HalvesPlayed = 0;
}

void SetMasterVolume() {
    if (OutputPath() == DirectOutput || Settings.UseSbMixer != 0) {
        if (FirstVolume) {
            WriteMixer(SbCard.Port, MixMicVolume, 0x00);
            WriteMixer(SbCard.Port, MixDacVolume, 0xFF);
        }
        uint8_t level = Settings.MasterVolume;
        WriteMixer(SbCard.Port, MixMasterVolume, (uint8_t)(level * 16 + level));
    } else if (OutputPath() == Ail3Output && SoundDriver.Initialised) {
        AilSetVolume((uint16_t)((Settings.MasterVolume * 8) & 0xFF));
    }
    FirstVolume = false;
}
