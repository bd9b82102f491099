// Sound Blaster output: card settings, DSP and DMA programming, interrupt
// service and buffer cycling, the DMA ring, output start, block posting.
#pragma once
#include <stdint.h>

#include "../platform/text.h"
#include "../platform/platform.h"

// ---- card settings ----
struct SbCardRecord {
    uint16_t Port;
    uint16_t Irq;
    uint16_t Dma8;
    uint16_t Dma16;
    uint16_t DspMajor;
};
extern SbCardRecord SbCard;

uint16_t ParseBlaster(uint16_t& dma8, uint16_t& dma16, uint16_t& irq);
void ShowCardSetup(FarPtr ring, uint32_t physical, uint16_t dma8, uint16_t dma16, uint16_t irq);
void CheckCardResources(uint16_t dma8, uint16_t dma16, uint16_t irq);
uint16_t ResetDsp(uint16_t port);
void HexWord(uint16_t value, Text& out);
// Mixer registers (index port + 4, data port + 5). The index and data
// accesses are kept together with interrupts disabled, because the interrupt
// handlers select the interrupt status register in between.
uint8_t ReadMixer(uint16_t port, uint8_t reg);
void WriteMixer(uint16_t port, uint8_t reg, uint8_t value);

// ---- the DMA ring ----
extern int32_t DmaBufSize;
extern int32_t RingSize;
extern FarPtr SoundRecord;
uint32_t AllocDmaBuffer(FarPtr& ring);
uint32_t DmaPhysAddress(FarPtr p);
void FreeDmaBuffer(FarPtr& ring);

// ---- DSP and DMA programming, output start ----
extern bool Running;
extern uint16_t StallTicks;
extern bool FirstVolume;
extern uint16_t CountPort;
extern uint8_t Stereo;  // the stream is stereo (set by the play run)
void WriteDsp(uint16_t port, uint8_t value);
void StartOutput(int32_t length, uint16_t mode, bool record);
void StopOutput();
// Direct path: an auto-initialised transfer ends with the block now playing.
void FinishWithCurrentBlock();
// The range's last block, shorter than a half: on the direct path the card
// stops at the end of the half before it and the block is started once it
// has (StartDeferredLastBlock); elsewhere it is started at once.
void PlayLastBlock(int32_t length);
bool LastBlockDeferred();
void StartDeferredLastBlock();
// On a driver path, once the driver plays the range's last block: the other
// half still holds older audio, which the driver would play next.
void SilenceBehindLastBlock();
void SetMasterVolume();
uint16_t InitDMADSP(uint32_t physical, uint16_t dma8, uint16_t dma16, bool record);

// ---- interrupt service and buffer cycling ----
typedef void (*FeedProcedure)();
extern volatile uint32_t HalvesPlayed;
// The halves the feeder filled; the status line's lag sets them against
// HalvesPlayed.
extern volatile uint32_t HalvesFed;
extern volatile uint8_t EndRequested;
extern volatile uint8_t EndStage;
// The half the feeder put the range's last block in, or AnyHalf.
constexpr uint8_t AnyHalf = 0xFF;
extern volatile uint8_t LastBlockHalf;
extern volatile uint8_t LastPlayed;
extern FeedProcedure volatile FeedCallback;
extern volatile int16_t WinCritDepth;
extern uint8_t LastHalf;
uint8_t CurrentHalf();
bool HalfChanged();
// What CurrentHalf has seen since the output was last started: nothing
// moved (the DMA count, or the half a driver without one reports) for
// longer than StallTicks; anything moved at all.
bool OutputStalled();
bool OutputMoved();
void HookInterrupts(uint8_t line);
void UnhookInterrupts();
void SoundIrqHandler();
void TimerTickHandler();
// Without the card's interrupt hooked, the timer tick alone would see the
// card stop before a deferred last block, up to a tick late, and the card
// would stand idle that long. The drain after the last fill calls this to
// watch the card's interrupt status itself and serve it at once.
void PollDeferredLastBlock();

// ---- DigPak block posting ----
struct DigPakPostingRecord {
    volatile int16_t QueueCount;  // 1 = a block waits in QueuedAddress/QueuedLength
    uint32_t QueuedAddress;
    uint16_t QueuedLength;
    uint8_t PostToggle;           // the half the driver is taken to be playing
    int16_t PostedOutstanding;    // blocks taken and not yet seen finished; -1 when stopped
    FarPtr BusyWord[2];           // the driver's two status words (INT 66h 0699h); null until fetched
};
extern DigPakPostingRecord DigPakPosting;
bool OutputReady();
// Post-pending: the driver plays nothing and holds nothing, so neither half
// of the ring is in use, whatever half CurrentHalf simulates.
bool DriverIdle();
void PostBlock(uint32_t physical, uint16_t length);
