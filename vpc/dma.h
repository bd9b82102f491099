// The wire between the 8237 DMA controllers and the devices on their
// channels: a device that holds DREQ asks for transfers here, the controller
// moves the bytes between memory and the device, counts down and reloads as
// programmed. Channels 0-3 move bytes, channels 5-7 move 16-bit words.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace vpc {

struct DmaResult {
    size_t bytes = 0;          // bytes moved (whole units only)
    size_t staleBytes = 0;     // of those read, bytes already read once and not written since
    bool terminalCount = false;  // the count ran out during this transfer
};

// Memory to device ("read" transfer, mode bits 3-2 = 10b). Moves at most
// bytes (rounded down to whole units); stops short when the channel is masked
// or reaches terminal count without auto-init. A channel in verify mode (00b)
// counts down without reading: the device gets FFh. A channel programmed for
// the other direction writes FFh into memory (counted as a fault).
DmaResult DmaReadMemory(int channel, uint8_t* dest, size_t bytes);
// Whether the channel goes on moving for as long as its device asks, until
// it is reprogrammed: unmasked and auto-initialising.
bool DmaRunsOn(int channel);
// Device to memory ("write" transfer, mode bits 3-2 = 01b); on a verify or
// read channel nothing reaches memory.
DmaResult DmaWriteMemory(int channel, const uint8_t* src, size_t bytes);
// The device attached to a channel brings its transfers up to the present
// when the controller is asked about that channel (count and address reads,
// status, and before any reprogramming), as a device holding DREQ would have.
void DmaAttach(int channel, void (*catchUp)());
// How the device on a channel will go on moving bytes from where it stands
// now, as long as nothing reprograms it: the bytes moved by a later time,
// the time by which it will have moved so many more, and the longest it
// takes to move so many more from any moment (UINT64_MAX where it cannot
// tell or never moves them).
struct DmaProgress {
    uint64_t (*bytesBy)(int channel, uint64_t time);
    uint64_t (*timeOfBytes)(int channel, uint64_t bytes);
    uint64_t (*longestFor)(int channel, uint64_t bytes);
};
void DmaAttachProgress(int channel, const DmaProgress* progress);
// What a read of the current count (port, of either controller) would give
// at a later time, and whether that count lies in the second half of the
// programmed transfer; false where the controller cannot tell.
bool DmaCountAt(uint16_t port, uint64_t time, uint16_t& count, bool& secondHalf);
// When the count will have come down to count (at most the count now, no
// reload on the way); false where that cannot be told.
bool DmaTimeOfCount(uint16_t port, uint16_t count, uint64_t& time);
// The longest time between two steps of the count (UINT64_MAX: it stands).
uint64_t DmaLongestStep(uint16_t port);

// For tests: every write to a DMA or page register, in order (port, value).
const std::vector<std::pair<uint16_t, uint8_t>>& DmaPortWrites();
void DmaClearPortWrites();

}  // namespace vpc
