// The 8259 interrupt controller pair (master at 20h, slave at A0h, cascaded
// on master line 2).
#pragma once
#include <stdint.h>

namespace vpc {

void PicInstall();
void PicSetLine(int line, bool high);
// Raises a line that the device keeps high until the CPU acknowledges it.
void PicPulseLine(int line);
// A rising edge on the line now, as from a device whose output drops and
// rises again (a line already high is dropped first), held until the CPU
// acknowledges it where the line was low.
void PicRequestNow(int line);
// The vector of the highest-priority request that may be served now (its
// in-service bit is set and its request bit cleared), or -1.
int PicAcknowledge();
// Test access.
uint8_t PicMask(int controller);
uint8_t PicInService(int controller);
uint8_t PicRequests(int controller);
uint64_t PicInterruptsDelivered(int line);
// Spurious interrupts given as IRQ 7 (controller 0) or IRQ 15 (controller 1),
// and the glitches of VPC_IRQ_GLITCHES that reached a line.
uint64_t PicSpuriousInterrupts(int controller);
uint64_t PicGlitches();

}  // namespace vpc
