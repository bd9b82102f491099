/*
 * Both routines build their output in a Text and print it through the console; the line starts
 * with a carriage return and ends without a line feed, so each call overwrites the previous one.
 */
#include "statusline.h"

#include "../cdcache/cdcache.h"
#include "../console/console.h"
#include "../soundblaster/soundblaster.h"
#include "mixer.h"

namespace {
const char kMixerLabel[15] = {'F', '1', '.', '.', 'F', '1', '2', ' ', ' ', ' ', 'M', 'i', 'x', 'e', 'r'};
}

void PrintStatusHeader() {
    Text t;
    SetText(t, "\r\nBuf Lag PosErr Errors ");
    for (char c : kMixerLabel) AppendChar(t, c);
    AppendChars(t, "\r\n");
    PutString(t);
}

void DrawStatusLine(uint16_t port) {
    PutChar('\r');
    Text t;
    t.len = 0;
    AppendDecimal(t, FilledCount, 3);
    PutString(t);
    t.len = 0;
    // Equal counters show 2; five more fed than played gives -3 through the signed cast.
    AppendDecimal(t, (int32_t)(HalvesPlayed - HalvesFed + 2u), 4);
    PutString(t);
    PutChar(' ');
    PositionStatusText(t);
    PutString(t);
    PutChar(' ');
    MixerField(port, t);
    PutString(t);
}
