// The 8259 interrupt controller pair (master at 20h, slave at A0h, cascaded
// on master line 2).
#pragma once
#include <stdint.h>

namespace vpc {

void PicInstall();
void PicSetLine(int line, bool high);
// The vector of the highest-priority request that may be served now (its
// in-service bit is set and its request bit cleared), or -1.
int PicAcknowledge();
// Test access.
uint8_t PicMask(int controller);
uint8_t PicInService(int controller);
uint8_t PicRequests(int controller);
uint64_t PicInterruptsDelivered(int line);

}  // namespace vpc
