// Interrupt service and buffer cycling: which half of the ring the card
// reads, the card's interrupt and the timer tick that count the finished
// halves and call the feeder, and their installation.
//
// The platform's entry stub for a handler saves every register, the 32-bit
// ones included (the feeder moves memory in 32-bit units), and addresses the
// program's data before the handler below runs.
#include "../config/settings.h"
#include "../platform/dosapi.h"
#include "../sounddriver/sounddriver.h"
#include "sbhw.h"
#include "soundblaster.h"

volatile uint32_t HalvesPlayed = 0;
volatile uint32_t HalvesFed = 0;
volatile uint8_t EndRequested = 0;
volatile uint8_t LastBlockHalf = AnyHalf;
volatile uint8_t EndStage = 0;
volatile uint8_t LastPlayed = 0;
FeedProcedure volatile FeedCallback = nullptr;
volatile int16_t WinCritDepth = 0;
uint8_t LastHalf = 0;

namespace {

constexpr uint8_t kNoLine = 0xFF;
constexpr uint8_t kTimerVector = 0x08;
constexpr uint8_t kTimerLine = 0, kKeyboardLine = 1;
constexpr uint32_t kTicksPerDay = 0x1800B0;  // the BIOS tick count wraps to 0 here
constexpr uint16_t kPrivateStackBytes = 8192;

struct HandlerState {
    // The stall watch. LastCount is the DMA count where the path has one,
    // else the half the driver reports; LastMoveTick is when it last
    // changed. WatchRunning follows Running, so that each start of the
    // output starts the watch afresh; Moved tells whether anything moved
    // since then.
    uint32_t LastCount;
    uint32_t LastMoveTick;
    bool WatchRunning;
    bool Moved;
    uint8_t HookedIrq;
    bool IrqHooked;  // the line's vector points at SoundIrqHandler
    bool IrqWasMasked;
    FarPtr OldIrqVector;
    FarPtr OldTimerVector;
    volatile uint16_t HandlerDepth;
    volatile uint16_t StackSwitches;
};

HandlerState handlers = {0xAAAAAAAAu, 0xAAAAAAAAu, false, false, kNoLine, false, false, {0, 0}, {0, 0}, 0, 0};
uint8_t PrivateStack[kPrivateStackBytes];

uint8_t VectorOfLine(uint8_t line) { return (uint8_t)(line < 8 ? 0x08 + line : 0x70 + line - 8); }
uint16_t MaskPortOfLine(uint8_t line) { return line < 8 ? PicMasterMask : PicSlaveMask; }

void SpecificEoi(uint8_t line) {
    if (line < 8) {
        OutPortB(PicMasterCommand, (uint8_t)(PicSpecificEoi + line));
    } else {
        OutPortB(PicSlaveCommand, (uint8_t)(PicSpecificEoi + line - 8));
        OutPortB(PicMasterCommand, (uint8_t)(PicSpecificEoi + PicCascadeLine));
    }
}

void WindowsCritical(uint16_t function) {
    Regs r = {};
    r.ax = function;
    Interrupt(0x2F, r);
}

// The ticks since the DMA count last moved. The tick count drops back to 0
// at midnight, which is counted through; when it goes back otherwise (the
// clock was set), the wait for a stall starts again from now.
uint32_t TicksSinceMove(uint32_t now) {
    uint32_t last = handlers.LastMoveTick;
    if (now >= last) return now - last;
    if (last - now > kTicksPerDay / 2) return now + kTicksPerDay - last;
    handlers.LastMoveTick = now;
    return 0;
}

// Only the outermost activation leaves a foreign stack (DOS's, a TSR's) for
// the private one.
void EnterHandler() {
    handlers.HandlerDepth = (uint16_t)(handlers.HandlerDepth + 1);
    if (handlers.HandlerDepth != 1) return;
    uint16_t ss = InterruptedStackSegment();
    if (ss == ProgramStackSegment || ss == ProgramDataSegment()) return;
    SwitchToPrivateStack(PrivateStack, kPrivateStackBytes);
    handlers.StackSwitches = (uint16_t)(handlers.StackSwitches + 1);
}

void LeaveHandler() {
    if (handlers.HandlerDepth == 1 && handlers.StackSwitches != 0) {
        SwitchBackFromPrivateStack();
        handlers.StackSwitches = (uint16_t)(handlers.StackSwitches - 1);
    }
    handlers.HandlerDepth = (uint16_t)(handlers.HandlerDepth - 1);
}

// Whether a counted half is a change of the half being played. Without
// VERIFYDMACYCLING the card's interrupt status tells a finished half; the
// driver paths have no status to read, and neither an interrupt (which the
// driver may raise for other reasons, or not at all on its own line) nor a
// timer tick tells one there, so they always count a change of half.
bool CountsChangesOfHalf(bool direct) { return Settings.VerifyDmaCycling != 0 || !direct; }

// Whether the half now counted is the one that holds the last block. The
// change of half can be seen by the feeder first, which then fills the last
// block before a handler counts the change that freed its half; that count
// must not start the end. So it is with the timer tick alone, and with a
// driver whose own interrupt handler, which the card's handler calls after
// counting, moves on to the next block. The card and a driver that cycles
// through the ring can be asked which half they play without side effects;
// blocks posted one by one are followed through the half that CurrentHalf
// simulates, which each block's start moves on: a block plays as the half
// it was filled into.
bool LastBlockStarted(bool direct) {
    if (LastBlockHalf == AnyHalf) return true;
    uint8_t playing = CountsChangesOfHalf(direct) ? LastHalf : CurrentHalf();
    return playing == LastBlockHalf;
}

// Direct path: the card's interrupt status, with the interrupts it shows
// acknowledged (a card interrupt on a DSP before 4 is acknowledged in any
// case). Interrupts are disabled, so the mixer index is not shared.
uint8_t AcknowledgeCard(bool timerTick) {
    uint16_t port = SbCard.Port;
    OutPortB((uint16_t)(port + SbMixerIndex), MixIrqStatus);
    uint8_t status = InPortB((uint16_t)(port + SbMixerData));
    if (status & IrqStatus16) InPortB((uint16_t)(port + DspAck16));
    if ((status & IrqStatus8) || (!timerTick && SbCard.DspMajor < 4)) InPortB((uint16_t)(port + DspReadStatus));
    return status;
}

// Counts a finished half, and takes the end of the range a stage on.
void CountHalf(bool direct, uint8_t status) {
    bool counts;
    if (CountsChangesOfHalf(direct))
        counts = HalfChanged();
    else
        counts = (status & (IrqStatus8 | IrqStatus16)) != 0;
    if (counts) {
        HalvesPlayed = HalvesPlayed + 1;
        if (EndStage) {
            LastPlayed = 1;
            EndStage = 0;
        } else if (EndRequested && LastBlockStarted(direct)) {
            EndStage = 1;
            // The last block is playing. When it filled a whole half the
            // card is still cycling: let it stop at the block's end, so
            // that nothing older than the range's end is heard before the
            // stop. A shorter last block waited for the card to stop at
            // the end of the half before it: it starts now.
            if (direct) {
                if (LastBlockDeferred())
                    StartDeferredLastBlock();
                else
                    FinishWithCurrentBlock();
            }
        }
    }
}

// The body both handlers share, from the critical section to the feeder.
void ServeCard(bool timerTick) {
    EnterHandler();
    WindowsCritical(0x1681);
    WinCritDepth = (int16_t)(WinCritDepth + 1);

    bool direct = OutputPath() == DirectOutput;
    uint8_t status = direct ? AcknowledgeCard(timerTick) : 0;
    CountHalf(direct, status);

    if (timerTick)
        CallVectorAsInterrupt(handlers.OldTimerVector);  // the BIOS counts the tick and ends the interrupt
    else if (direct)
        SpecificEoi(handlers.HookedIrq);
    else
        CallVectorAsInterrupt(handlers.OldIrqVector);  // the driver's handler ends the interrupt

    if (DigPakPosting.QueueCount == 1) PostBlock(0, 0);
    // Post-pending: a driver that plays and holds nothing once the range's
    // last block was posted has played it, however short it was. Between two
    // timer ticks the simulated half can move on to that block and on past
    // it, which the next tick sees as no change at all.
    if (EndRequested && !LastPlayed && DriverIdle()) {
        LastPlayed = 1;
        EndStage = 0;
    }
    if (!direct && EndRequested) SilenceBehindLastBlock();

    FeedProcedure feed = FeedCallback;
    if (feed) feed();
    // The feeder enables interrupts; the counters below are updated with
    // them disabled again, as on entry.
    DisableInterrupts();
    if (timerTick) {
        WindowsCritical(0x1682);
        WinCritDepth = (int16_t)(WinCritDepth - 1);
    }
    LeaveHandler();
}

bool StatusWordClear(FarPtr word) { return IsNull(word) || PeekW(word) == 0; }

// Post-pending: a driver found idle with blocks outstanding has finished
// one, and the playing half moves on.
// Also tells whether the driver plays.
uint8_t PostedHalf(bool& playing) {
    playing = false;
    if (!Running) return 0;
    if (StatusWordClear(DigPakPosting.BusyWord[0]) && StatusWordClear(DigPakPosting.BusyWord[1]) &&
        DigPakPosting.PostedOutstanding > 0) {
        DigPakPosting.PostedOutstanding = (int16_t)(DigPakPosting.PostedOutstanding - 1);
        DigPakPosting.PostToggle ^= 1;
    }
    playing = DigPakPlayStatus() != 0;
    return playing ? DigPakPosting.PostToggle : (uint8_t)(DigPakPosting.PostToggle ^ 1);
}

}  // namespace

namespace {

// A start of the output takes the value now seen as the point from which
// movement is watched; the previous run's last value says nothing about
// this one.
void StartWatch(uint32_t value, uint32_t now) {
    if (Running && !handlers.WatchRunning) {
        handlers.LastCount = value;
        handlers.LastMoveTick = now;
        handlers.Moved = false;
    }
    handlers.WatchRunning = Running;
}

void WatchValue(uint32_t value, uint32_t now) {
    if (value == handlers.LastCount) return;
    handlers.LastMoveTick = now;
    handlers.LastCount = value;
    if (Running) handlers.Moved = true;
}

// The driver paths without a DMA count: the half the driver reports is
// what moves.
uint8_t WatchedHalf(uint8_t half, uint32_t value) {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    uint32_t now = BiosTickCount();
    StartWatch(value, now);
    WatchValue(value, now);
    RestoreFlags(flags);
    return half;
}

}  // namespace

uint8_t CurrentHalf() {
    OutputPathKind path = OutputPath();
    if (path == Ail3Output) {
        uint8_t half = Running ? PeekB(FarAdd(SoundDriver.DriverState, 8)) : 0;
        return WatchedHalf(half, half);
    }
    if (path == DigPakOutput && Settings.UsePostPendingTech != 0) {
        // A driver that ran dry and takes up the next block shows the half
        // it showed while idle: its start is movement all the same.
        bool playing;
        uint8_t half = PostedHalf(playing);
        return WatchedHalf(half, half | (playing ? 2u : 0u));
    }
    uint16_t flags = SaveFlags();
    uint32_t count;
    if (path == DirectOutput) {
        DisableInterrupts();
        // Reads without clearing the flip-flop: a low byte read leaves it set
        // for the high byte. The count runs on between the two: where its
        // high byte changes in between, the pair is torn (8000h read as
        // 7F00h, 256 units off, near the middle of the ring where the half
        // changes), so pairs are read until two high bytes agree around the
        // low byte read between them.
        InPortB(CountPort);
        uint8_t high = InPortB(CountPort), low, again;
        for (;;) {
            low = InPortB(CountPort);
            again = InPortB(CountPort);
            if (again == high) break;
            high = again;
        }
        count = MakeWord(high, low);
        if (CountPort < 8) count >>= 1;  // an 8-bit channel counts bytes, not words
    } else {
        count = (uint32_t)(DigPakDmaCount() >> 1);
    }
    uint32_t now = BiosTickCount();
    StartWatch(count, now);
    uint8_t result = 0;
    if (Running) {
        uint8_t half = count < (uint32_t)(RingSize / 4) ? 1 : 0;
        bool stalled = TicksSinceMove(now) > StallTicks && count == handlers.LastCount;
        result = (uint8_t)(half ^ (stalled ? 1 : 0));
    }
    WatchValue(count, now);
    RestoreFlags(flags);
    return result;
}

bool OutputStalled() {
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    bool stalled = Running && handlers.WatchRunning && TicksSinceMove(BiosTickCount()) > StallTicks;
    RestoreFlags(flags);
    return stalled;
}

bool OutputMoved() { return handlers.Moved; }

bool HalfChanged() {
    uint8_t h = CurrentHalf();
    if (h == LastHalf) return false;
    LastHalf = h;
    return true;
}

namespace {

// The AIL 3 driver was configured for a line of its own (DIG.INI or its
// defaults); the handler goes on the BLASTER line all the same.
void WarnOfDriverIrq(uint8_t line) {
    if (OutputPath() != Ail3Output || IsNull(SoundDriver.Image)) return;
    uint16_t driverIrq = PeekW(FarAdd(SoundDriver.Image, AilIrq));
    if (driverIrq == line) return;
    Text t;
    SetText(t, "Warning: IRQ settings in sound driver(");
    AppendUnsigned(t, driverIrq, 0);
    AppendChars(t, ") and BLASTER variable(");
    AppendUnsigned(t, line, 0);
    AppendChars(t, ") mismatch.");
    WriteLn();
    WriteText(t);
    WriteLn();
}

}  // namespace

void HookInterrupts(uint8_t line) {
    handlers.WatchRunning = false;  // the run's output has not started yet
    handlers.IrqHooked = false;
    handlers.IrqWasMasked = false;
    if (line > 15 || line == kTimerLine || line == kKeyboardLine) {
        // The controllers have 16 lines, and the timer's and the keyboard's
        // belong to the system: hooking the timer's line would put the tick
        // handler's vector under the card's handler (the BIOS tick stops),
        // the keyboard's would take the keys away. The card is then served
        // by the timer tick alone.
        handlers.HookedIrq = kNoLine;
        Text t;
        SetText(t, "Error - IRQ ");
        AppendUnsigned(t, line, 0);
        if (line > 15)
            AppendChars(t, " is not an interrupt line (0..15)");
        else
            AppendChars(t, line == kTimerLine ? " is the system timer's line" : " is the keyboard's line");
        AppendChars(t, ": the card's interrupt is not used. Check the BLASTER variable.");
        WriteText(t);
        WriteLn();
    } else {
        uint8_t vector = VectorOfLine(line);
        handlers.OldIrqVector = GetVector(vector);
        if (Settings.HookSoundIrq != 0) {
            WarnOfDriverIrq(line);
            SetVector(vector, HandlerAddress(SoundIrqHandler));
            handlers.IrqHooked = true;
        }
        handlers.HookedIrq = line;
        if (OutputPath() == DirectOutput && Settings.HookSoundIrq != 0) {
            uint8_t bit = (uint8_t)(1 << (line & 7));
            uint8_t mask = InPortB(MaskPortOfLine(line));
            handlers.IrqWasMasked = (mask & bit) != 0;
            if (handlers.IrqWasMasked) OutPortB(MaskPortOfLine(line), (uint8_t)(mask & ~bit));
        }
        SpecificEoi(line);
    }
    handlers.OldTimerVector = GetVector(kTimerVector);
    SetVector(kTimerVector, HandlerAddress(TimerTickHandler));
}

void UnhookInterrupts() {
    SetVector(kTimerVector, handlers.OldTimerVector);
    uint8_t line = handlers.HookedIrq;
    if (handlers.IrqWasMasked) {
        uint8_t bit = (uint8_t)(1 << (line & 7));
        OutPortB(MaskPortOfLine(line), (uint8_t)(InPortB(MaskPortOfLine(line)) | bit));
    }
    if (handlers.IrqHooked) SetVector(VectorOfLine(line), handlers.OldIrqVector);
    handlers.IrqHooked = false;
    handlers.IrqWasMasked = false;
    if (WinCritDepth <= 0) return;
    do {
        Text t;
        SetText(t, "\runlocking windows... ");
        AppendDecimal(t, WinCritDepth, 0);
        WriteText(t);
        WindowsCritical(0x1682);
        WinCritDepth = (int16_t)(WinCritDepth - 1);
    } while (WinCritDepth > 0);
    WriteLine(" ...done");
}

void SoundIrqHandler() {
    // A line the controller does not show in service is a spurious
    // interrupt: no acknowledge, no end of interrupt, no count.
    uint8_t line = handlers.HookedIrq;
    uint16_t command = line < 8 ? PicMasterCommand : PicSlaveCommand;
    OutPortB(command, PicReadInService);
    if ((InPortB(command) & (1 << (line & 7))) == 0) return;
    ServeCard(false);
}

void TimerTickHandler() { ServeCard(true); }

void PollDeferredLastBlock() {
    if (handlers.IrqHooked || OutputPath() != DirectOutput || !LastBlockDeferred()) return;
    uint16_t flags = SaveFlags();
    DisableInterrupts();
    uint16_t port = SbCard.Port;
    OutPortB((uint16_t)(port + SbMixerIndex), MixIrqStatus);
    uint8_t status = InPortB((uint16_t)(port + SbMixerData));
    // The card raised the interrupt that ends the half before the last
    // block: served as its handler would serve it.
    if (status & (IrqStatus8 | IrqStatus16)) CountHalf(true, AcknowledgeCard(true));
    RestoreFlags(flags);
}
