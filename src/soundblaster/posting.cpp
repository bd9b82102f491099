// Block posting to a DigPak driver with the post-pending technique: each
// half the feeder fills goes to the driver as a block of its own, with a
// queue of one block for a block the driver cannot take yet.
#include "../config/settings.h"
#include "../sounddriver/sounddriver.h"
#include "sbhw.h"
#include "soundblaster.h"
#include "wavheader.h"

DigPakPostingRecord DigPakPosting = {0, 0, 0, 0, -1, {{0, 0}, {0, 0}}};

namespace {

bool PostPending() { return OutputPath() == DigPakOutput && Settings.UsePostPendingTech != 0; }

bool BusyWordSet(FarPtr word) { return !IsNull(word) && PeekW(word) != 0; }

bool DriverBusy() { return BusyWordSet(DigPakPosting.BusyWord[0]) || BusyWordSet(DigPakPosting.BusyWord[1]); }

// Keeps the block when the queue is empty; a second block is dropped.
void QueueBlock(uint32_t physical, uint16_t length) {
    DigPakPosting.QueueCount++;
    if (DigPakPosting.QueueCount == 1) {
        DigPakPosting.QueuedAddress = physical;
        DigPakPosting.QueuedLength = length;
    } else {
        DigPakPosting.QueueCount--;
    }
}

}  // namespace

bool OutputReady() {
    switch (OutputPath()) {
        case DirectOutput: return true;
        case Ail3Output: return PeekW(FarAdd(SoundDriver.Image, 0x30)) == 0;
        default: return !DriverBusy() && DigPakPosting.QueueCount == 0;
    }
}

bool DriverIdle() {
    return PostPending() && Running && !DriverBusy() && DigPakPosting.QueueCount == 0 && DigPakPlayStatus() == 0;
}

void PostBlock(uint32_t physical, uint16_t length) {
    if (!PostPending()) return;
    if (!Running || DriverBusy()) {
        QueueBlock(physical, length);
        return;
    }
    DigPakPosting.QueueCount--;
    if (DigPakPosting.QueueCount == 0) {
        physical = DigPakPosting.QueuedAddress;
        length = DigPakPosting.QueuedLength;
    } else {
        DigPakPosting.QueueCount++;
    }
    if (DigPakPosting.QueueCount != 0) return;
    if (physical == 0 || length == 0) return;

    PokeW(SoundRecord, (uint16_t)(physical & 15));
    PokeW(FarAdd(SoundRecord, 2), (uint16_t)(physical >> 4));
    PokeW(FarAdd(SoundRecord, 4), length);
    PokeW(FarAdd(SoundRecord, 6), (uint16_t)(SoundRecord.off + 12));
    PokeW(FarAdd(SoundRecord, 8), SoundRecord.seg);
    PokeW(FarAdd(SoundRecord, 10), (uint16_t)WavHeader.SamplesPerSec);
    uint16_t answer = DigPakPostBlock(SoundRecord);
    if (answer == 0 || answer == 1)
        DigPakPosting.PostedOutstanding++;
    else
        QueueBlock(physical, length);
}
