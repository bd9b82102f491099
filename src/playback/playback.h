// The playback engine: one play run from set-up to teardown, the play loop,
// and the feeding of the DMA ring from the cache.
#pragma once
#include <stdint.h>

#include "../platform/text.h"
#include "../platform/platform.h"

extern FarPtr HalfPointer[2];
extern int32_t BytesToFeed;
extern volatile int16_t FeedGate;
extern Text LastBlockMessage;

void PlayRange(int32_t first, int32_t last);
void PlayLoop(uint16_t* half);
uint32_t FeedHalf(uint16_t* half);
void FeedFreeHalves();
