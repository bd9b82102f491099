/*
 * Runs the program from start-up to exit: it checks for MSCDEX, loads the settings, prepares the
 * sound driver and the disk cache, plays one track range per argument and undoes the preparations.
 * The helpers turn an argument's text into a TrackRange and announce it. A last track below the
 * first stands for the end of the disc throughout.
 */
#include "driver.h"

#include "../cdrom/cdrom.h"
#include "../config/settings.h"
#include "../diskcache/smartdrv.h"
#include "../platform/dosapi.h"
#include "../platform/platform.h"
#include "../playback/playback.h"
#include "../sounddriver/sounddriver.h"

namespace {

void Slice(const Text& from, uint8_t start, uint8_t count, Text& out) {
    out.len = 0;
    for (uint8_t i = 0; i < count && start + i < from.len; i++) AppendChar(out, from.ch[start + i]);
}

}  // namespace

// The value is zeroed first, so a failure leaves 0, which ParseTrackArgument relies on. The whole
// text must be used up: a trailing blank makes the conversion fail.
bool ConvertNumber(const Text& t, int32_t& value) {
    value = 0;
    uint8_t i = 0;
    while (i < t.len && t.ch[i] == ' ') i++;
    bool negative = false;
    if (i < t.len && (t.ch[i] == '+' || t.ch[i] == '-')) negative = t.ch[i++] == '-';
    uint32_t v = 0;
    uint8_t digits = 0;
    if (i < t.len && t.ch[i] == '$') {
        for (i++; i < t.len; i++, digits++) {
            int d = HexDigit(t.ch[i]);
            if (d < 0) return false;
            // Another shift by four bits would push out the top digit, so a ninth significant
            // digit is refused.
            if (v > 0x0FFFFFFFu) return false;  // more than 32 bits
            v = (v << 4) | (uint32_t)d;
        }
        if (digits == 0) return false;
        value = (int32_t)(negative ? 0u - v : v);  // two's complement either way
        return true;
    }
    // Decimal: the magnitude may reach 2147483648 only with a minus sign.
    uint32_t limit = negative ? 2147483648u : 2147483647u;
    for (; i < t.len; i++, digits++) {
        if (!IsDigit(t.ch[i])) return false;
        uint32_t d = (uint32_t)(t.ch[i] - '0');
        if (v > (limit - d) / 10u) return false;
        v = v * 10u + d;
    }
    if (digits == 0) return false;
    value = (int32_t)(negative ? 0u - v : v);
    return true;
}

// Tries the whole text as one number, then splits at the first dash. "5" gives {5, 0}, track 5 to
// the end; "3-7" fails as a number and gives {3, 7}; "-5" converts to a negative number, so it is
// split too and gives {0, 5}.
TrackRange ParseTrackArgument(const Text& arg) {
    TrackRange range = {0, 0};
    int32_t first;
    bool ok = ConvertNumber(arg, first);
    if (ok && first >= 0) {
        range.first = first;
        return range;
    }
    uint8_t dash = 0;  // 1-based position of the first "-"
    for (uint8_t i = 0; i < arg.len; i++)
        if (arg.ch[i] == '-') {
            dash = (uint8_t)(i + 1);
            break;
        }
    if (dash == 0) {
        range.first = first;  // 0 after a failed conversion
        return range;
    }
    Text before, after;
    // As dash counts from 1, dash - 1 is the length before it and dash itself the index just after
    // it.
    Slice(arg, 0, (uint8_t)(dash - 1), before);
    Slice(arg, dash, (uint8_t)(arg.len - dash), after);
    ConvertNumber(before, range.first);
    ConvertNumber(after, range.last);
    return range;
}

void TrackAnnouncement(const TrackRange& range, Text& line) {
    SetText(line, "tracks ");
    AppendDecimal(line, range.first, 0);
    AppendChar(line, '-');
    if (range.last >= range.first)
        AppendDecimal(line, range.last, 0);
    else
        AppendChars(line, "end");
}

void ProgramMain() {
    HeapInit();
    InitCdAccess();
    ProgramStackSegment = CurrentStackSegment();

    WriteLn();
    WriteLine("=== Vessiko v1.0i - digital audio CD player ===");
    if (!CheckMscdex(true)) {
        WriteLine("Error - MSCDEX is not found - install it.");
        ExitProgram(1);
    }

    // Must come before the tests of Settings below. The result is not used, so a file that cannot
    // be opened does not stop the program.
    LoadSettings("VESKO.Cfg");
    if (LoadsSoundDriver()) {
        LoadSoundDriver();
        InitSoundDriver();
    }

    if (Settings.DisableSmartDrv != 0) SuspendSmartDrv();

    uint16_t count = ArgumentCount();
    uint16_t i = 1;
    // The body runs once even without arguments, and the range {1, 0} then plays the disc from
    // track 1 to the end.
    do {
        TrackRange range = {1, 0};
        if (i <= count) {
            Text arg;
            Argument(i, arg);
            range = ParseTrackArgument(arg);
        }
        WriteLn();
        Text line;
        TrackAnnouncement(range, line);
        WriteText(line);
        WriteLn();
        // A track number above 255 is not cut to 8 bits on its way to the
        // disc open: it stays above every track and so means the last one.
        PlayRange(range.first > 255 ? 255 : range.first, range.last > 255 ? 255 : range.last);
        i++;
    } while (i <= count);

    // Shutdown mirrors start-up in reverse: the caches come back first, then the sound driver is
    // released and unloaded.
    if (Settings.DisableSmartDrv != 0) ResumeSmartDrv();

    if (LoadsSoundDriver()) {
        ReleaseSoundDriver();
        UnloadSoundDriver();
    }
    ExitProgram(0);
}
