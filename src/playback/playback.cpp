// One play run: set-up in a fixed order, the play loop, the feeding of the
// DMA ring from the cache, and teardown.
#include "playback.h"

#include "../cdcache/cdcache.h"
#include "../clock/clock.h"
#include "../config/settings.h"
#include "../console/console.h"
#include "../panel/mixer.h"
#include "../panel/statusline.h"
#include "../platform/dosapi.h"
#include "../soundblaster/soundblaster.h"
#include "../soundblaster/wavheader.h"

FarPtr HalfPointer[2];
int32_t BytesToFeed;
volatile int16_t FeedGate = 1;
Text LastBlockMessage;

namespace {

uint32_t RingPhysical;      // the ring's physical address, for PostBlock
uint16_t* volatile FedHalf;  // the run's NextHalf, published for the feed callback

constexpr uint32_t kTicksPerDay = 0x1800B0;

// The gate is raised and lowered with interrupts off so that a handler
// cannot come between the change and the test.
int16_t RaiseGate() {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    int16_t v = (int16_t)(FeedGate + 1);
    FeedGate = v;
    RestoreFlags(flags);
    return v;
}

void LowerGate() {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    FeedGate = (int16_t)(FeedGate - 1);
    RestoreFlags(flags);
}

void LeaveCriticalSection() {
    Regs r = {};
    r.ax = 0x1682;
    Interrupt(0x2F, r);
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    WinCritDepth = (int16_t)(WinCritDepth - 1);
    RestoreFlags(flags);
}

uint32_t TicksSince(uint32_t start) {
    uint32_t now = BiosTickCount();
    return now >= start ? now - start : now + kTicksPerDay - start;  // across midnight
}

// The waits for the card to finish are bounded: a card that stops
// interrupting or a DMA count that never moves must not hang the player.
// The limit allows the longest block to play out and the stall detection to
// notice the end, with two seconds to spare.
uint32_t DrainLimitTicks() { return 4u * StallTicks + 36u; }

// The card, and a driver given the whole ring, cycle through the ring
// whether or not the feeder had audio for the half they come to: a half
// played and not filled again since would play again, older audio heard
// twice, and at a run's start a half not yet filled holds whatever memory
// held. Such a half is made silence before the card gets to it, unless it
// is filled in time. Bit h stands for half h: stale, played or never filled
// in this run; silent, silence since.
volatile uint8_t StaleHalves, SilentHalves;
uint8_t SeenHalf;  // the half the card was last seen playing

void StartHalves() {
    StaleHalves = 3;
    SilentHalves = 0;
    SeenHalf = 0;
}

// A post-pending driver plays each posted block once.
bool RingCycles() {
    bool digPak = Settings.UseDigPak != 0 && Settings.UseDigPak != 2;
    return !(digPak && Settings.UsePostPendingTech != 0);
}

// The half the card plays. The feeder asks before each fill, so that a half
// the card has left is known as played before it is filled again.
uint8_t PlayingHalf() {
    uint8_t playing = CurrentHalf();
    if (playing != SeenHalf) {
        StaleHalves = (uint8_t)(StaleHalves | (1u << SeenHalf));
        SeenHalf = playing;
    }
    return playing;
}

// Called by the feeder when it could not fill the next half.
void SilenceStaleHalf(uint32_t h) {
    if (!RingCycles()) return;
    uint8_t playing = PlayingHalf();
    uint8_t next = (uint8_t)(playing ^ 1);
    uint8_t bit = (uint8_t)(1u << next);
    if ((StaleHalves & bit) == 0 || (SilentHalves & bit) != 0) return;
    FillBytes32(HalfPointer[next], h, WavHeader.BitsPerSample == 16 ? 0x00 : 0x80);
    SilentHalves = (uint8_t)(SilentHalves | bit);
}

// The feeder had a half ready in the cache, and the output did not take
// it: the card still plays the half to be filled, or the driver is busy.
volatile bool FeedWaitsOnOutput;

bool FeedCondition(uint32_t half) {
    if (BytesToFeed <= 0 || !CacheCanServe((int32_t)half)) {
        FeedWaitsOnOutput = false;
        return false;
    }
    // A post-pending driver that ran dry (the drive could not keep up) has
    // played its last block: the simulated half has moved on to the one
    // to be filled next, and only the idle driver tells that it is free.
    bool ready = (PlayingHalf() != *FedHalf || DriverIdle()) && OutputReady();
    FeedWaitsOnOutput = !ready;
    return ready;
}

// A card whose DMA never moves (a DSP that does not know the transfer's
// commands, a channel the card does not use, a channel that starves) or a
// driver that stops: nothing has moved for longer than a half's playing
// time and the feeder's next half waits on the output. The next fill
// cannot come; the run ends.
bool OutputDoesNotMove() { return FeedCallback != nullptr && FeedWaitsOnOutput && OutputStalled(); }

void ReportOutputStuck() {
    WriteLn();
    WriteLine("Error - Sound output does not move. Check the BLASTER variable.");
}

bool CacheHasRoom() {
    return FilledCount <= 127 && !IsNull(CachePool[FilledCount].Buffer) && FilledCount != 127 &&
           !IsNull(CachePool[FilledCount + 1].Buffer) && SectorsLeft != 0;
}

// The prefill target: FASTSTARTBUFFER kilobytes, at least the ring memory.
// A kilobyte count too large for 32 bits saturates instead of wrapping.
int32_t PrefillTarget() {
    int32_t fast = Settings.FastStartBuffer;
    int32_t bytes = fast > 2097151 ? 2147483647 : fast < -2097152 ? -2147483647 - 1 : fast * 1024;
    return bytes > DmaBufSize ? bytes : DmaBufSize;
}

void FailLine(const char* message) { WriteLine(message); }


}  // namespace

uint32_t FeedHalf(uint16_t* half) {
    FarPtr dest = *half == 1 ? HalfPointer[1] : HalfPointer[0];
    uint32_t h = (uint32_t)RingSize / 2;
    uint32_t physical = RingPhysical + *half * h;
    uint32_t n;
    uint8_t bit = (uint8_t)(1u << *half);
    StaleHalves = (uint8_t)(StaleHalves & ~bit);
    SilentHalves = (uint8_t)(SilentHalves & ~bit);
    if ((int32_t)h >= BytesToFeed) {
        n = TakeFromCache(dest, BytesToFeed);
        PostBlock(physical, (uint16_t)n);
        HalvesFed = HalvesFed + 1;
        BytesToFeed = 0;
        LastBlockHalf = (uint8_t)*half;
        EndRequested = 1;
    } else {
        n = TakeFromCache(dest, (int32_t)h);
        PostBlock(physical, (uint16_t)n);
        BytesToFeed -= (int32_t)n;
        HalvesFed = HalvesFed + 1;
        if (n != h) {
            BytesToFeed = 0;
            LastBlockHalf = (uint8_t)*half;
            EndRequested = 1;
        }
    }
    *half ^= 1;
    return n;
}

void FeedFreeHalves() {
    if (RaiseGate() == 1) {
        uint16_t flags = SaveFlags();
        EnableInterrupts();
        uint32_t h = (uint32_t)RingSize / 2;
        // Feeding ends with the block that ends the range: once the
        // callback is cleared no further half is filled in this run, so the
        // card never receives a block past the range's end.
        do {
            if (FeedCondition(h)) {
                uint16_t filled = *FedHalf;
                uint32_t n = FeedHalf(FedHalf);
                if (h > n) {
                    SetText(LastBlockMessage, "\r\nPlaying last ");
                    AppendUnsigned(LastBlockMessage, n, 0);
                    AppendChars(LastBlockMessage, " bytes...");
                    if (n < 4) FillBytes32(HalfPointer[filled], 4, 0);  // a card block is never empty: play silence
                    PlayLastBlock((int32_t)n);
                }
                if (EndRequested) FeedCallback = nullptr;
            }
        } while (FeedCallback != nullptr && FeedCondition(h));
        if (FeedCallback != nullptr) SilenceStaleHalf(h);
        RestoreFlags(flags);
    }
    LowerGate();
}

void PlayLoop(uint16_t* half) {
    FedHalf = half;
    LastBlockMessage.len = 0;
    FeedWaitsOnOutput = false;
    bool stuck = false;
    LowerGate();
    FeedCallback = FeedFreeHalves;
    FeedFreeHalves();
    StartOutput(RingSize / 2, 1, false);
    if (LastBlockDeferred()) FinishWithCurrentBlock();  // the range ends with the second half
    PrintStatusHeader();
    do {
        if (FilledCount == 0) WriteLine(" low buffers");
        // Reading yields to a waiting key: on a drive slower than the card
        // the cache never fills, and the key must not wait for the whole
        // range to be read.
        do {
            ReadAhead();
            FeedFreeHalves();
        } while (CacheHasRoom() && FeedCallback != nullptr && !KeyPressed() && !OutputDoesNotMove());
        while (WinCritDepth > 0) LeaveCriticalSection();
        if (KeyPressed()) {
            if (HandleMixerKey(SbCard.Port, PeekKey())) {
                ReadKey();
            } else {
                // A stop key ends the run now, not after one more block:
                // a card whose transfer does not move would never take it.
                // No feeder is in progress while the foreground runs.
                EndRequested = 1;
                FeedCallback = nullptr;
            }
        }
        if (OutputDoesNotMove()) {
            stuck = true;
            EndRequested = 1;
            FeedCallback = nullptr;
        }
        if (!CacheHasRoom()) DrawStatusLine(SbCard.Port);
        if (!CacheHasRoom() && Settings.TimeDifferenceCheck != 0) CheckClock(Settings.TimeDifferenceCheck);
        if (!CacheHasRoom()) ReleaseTimeSlice();
    } while (FeedCallback != nullptr);
    if (!stuck) {
        PutString(LastBlockMessage);
        uint32_t start = BiosTickCount();
        // The waits for the card give up the time slice on each pass, as the
        // play loop does: under a multitasker or in an emulator a busy wait
        // takes the time the card's own emulation needs.
        while (!LastPlayed && !KeyPressed() && TicksSince(start) <= DrainLimitTicks()) {
            PollDeferredLastBlock();
            ReleaseTimeSlice();
        }
        // The wait ran out: the last block never finished playing.
        stuck = !LastPlayed && !KeyPressed();
    }
    RaiseGate();
    if (stuck) return ReportOutputStuck();
    Text done;
    SetText(done, " done\r\n");
    PutString(done);
}

void PlayRange(int32_t first, int32_t last) {
    FarPtr ring = {0, 0};
    uint32_t physical = AllocDmaBuffer(ring);
    if (physical == 0) return FailLine("DMA Buffer allocation failed");
    uint16_t dma8, dma16, irq;
    uint16_t complete = ParseBlaster(dma8, dma16, irq);
    ShowCardSetup(ring, physical, dma8, dma16, irq);
    if (complete == 0 && (Settings.UseDigPak == 0 || Settings.UseSbMixer != 0 || Settings.HookSoundIrq != 0)) {
        FailLine("BLASTER env. string or parameter(s) missing");
        FreeDmaBuffer(ring);
        return;
    }
    const char* failure = nullptr;
    FeedHalfBytes = (uint32_t)DmaBufSize / 2;
    if (!OpenAudioDisc((uint8_t)first, (uint8_t)last)) {
        failure = "Error opening file";
    } else {
        FillCdWavHeader(RangeBytes);
        if (CheckWavHeader()) failure = "Header check error";
    }
    if (!failure) {
        Stereo = WavHeader.Channels != 1;
        int32_t target = PrefillTarget();
        for (uint16_t i = 0; i < 128; i++) {
            ReadAhead();
            if ((int32_t)((uint32_t)(i + 1) * CacheBufferBytes) > target) break;
        }
        // A drive that delivers nothing of the range (a disc it cannot
        // read, an emulator whose image has failed for good) would play it
        // all as silence: the run ends here instead.
        if (!RangeDelivered)
            failure = "Error - CD cannot be read: every read of this range failed.";
        else if (ResetDsp(SbCard.Port) == 0)
            failure = "Unable to reset DSP chip";
    }
    if (!failure) {
        if (SbCard.DspMajor < 4 && WavHeader.BitsPerSample == 16 &&
            (Settings.UseDigPak == 0 || Settings.UseSbMixer != 0)) {
            Text warning;
            SetText(warning, "Warning - DSP version ");
            AppendUnsigned(warning, SbCard.DspMajor, 0);
            AppendChars(warning, ".xx may not support 16bit files.");
            WriteText(warning);
            WriteLn();
        }
        if (InitDMADSP(physical, dma8, dma16, false) == 0) failure = "InitDMADSP() fails";
    }
    if (failure) {
        FailLine(failure);
        FreeDmaBuffer(ring);
        FreeCache();
        return;
    }
    HookInterrupts((uint8_t)irq);
    uint16_t nextHalf = 0;
    EndRequested = 0;
    LastPlayed = 0;
    // A run stopped by a key ends before its last block has been counted
    // through; the stage left over would end the next run after one half.
    EndStage = 0;
    LastBlockHalf = AnyHalf;
    BytesToFeed = (int32_t)WavHeader.DataLength;
    SetMasterVolume();
    RingPhysical = physical;
    HalfPointer[0] = ring;
    HalfPointer[1] = MakeFar((uint16_t)(ring.seg + (uint32_t)RingSize / 32u), ring.off);
    HalvesFed = 0;
    StartHalves();
    FedHalf = &nextHalf;
    uint32_t n = FeedHalf(&nextHalf);
    // The first fill took the whole range: it fitted into the half, or the
    // cache delivered less than a half (displaced reads can shorten a range
    // a little longer than a half below it). The play loop would feed
    // nothing more and never see the end.
    if (EndRequested) {
        StartOutput((int32_t)n, 0, false);
        uint32_t start = BiosTickCount();
        while (CurrentHalf() == 0 && !KeyPressed() && TicksSince(start) <= DrainLimitTicks()) ReleaseTimeSlice();
        // The block's end is seen as a change of half, also when it comes
        // from the stall rule; a transfer that never moved did not play.
        if (!KeyPressed() && !OutputMoved()) ReportOutputStuck();
    } else {
        PlayLoop(&nextHalf);
    }
    StopOutput();
    UnhookInterrupts();
    FreeDmaBuffer(ring);
    FreeCache();
    while (KeyPressed()) ReadKey();
}
