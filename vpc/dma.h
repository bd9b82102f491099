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
// Device to memory ("write" transfer, mode bits 3-2 = 01b); on a verify or
// read channel nothing reaches memory.
DmaResult DmaWriteMemory(int channel, const uint8_t* src, size_t bytes);
// The device attached to a channel brings its transfers up to the present
// when the controller is asked about that channel (count and address reads,
// status, and before any reprogramming), as a device holding DREQ would have.
void DmaAttach(int channel, void (*catchUp)());

// For tests: every write to a DMA or page register, in order (port, value).
const std::vector<std::pair<uint16_t, uint8_t>>& DmaPortWrites();
void DmaClearPortWrites();

}  // namespace vpc
