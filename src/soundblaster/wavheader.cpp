/*
 * Builds and checks the one global 44-byte header that describes the stream to be played. One path
 * fills it with fixed CD values and the caller's data length; the other judges whatever it already
 * holds, prints one reason or a table, and answers 1 or 0. Both work on the shared WavHeader, so
 * it has to be filled before it is checked.
 */
#include "wavheader.h"

#include "../platform/dosapi.h"

WavHeaderRecord WavHeader;

namespace {

// Copies exactly four characters and no terminator, so the ids must not be handled as C strings.
void SetId(char* id, const char* four) {
    for (int i = 0; i < 4; i++) id[i] = four[i];
}

bool IdIs(const char* id, const char* four) {
    for (int i = 0; i < 4; i++)
        if (id[i] != four[i]) return false;
    return true;
}

void NoSignature(const char* four) {
    Text line;
    SetText(line, "File is not a valid .WAV file -> no \"");
    AppendChars(line, four);
    AppendChars(line, "\" signature");
    WriteText(line);
    WriteLn();
}

void ValueError(const char* message, uint32_t value) {
    Text line;
    SetText(line, message);
    AppendUnsigned(line, value, 0);
    WriteText(line);
    WriteLn();
}

}  // namespace

void FillCdWavHeader(uint32_t dataLength) {
    SetId(WavHeader.RiffId, "RIFF");
    // The RIFF size leaves out its own id and size field: 44 - 8 = 36 bytes of header plus the
    // data.
    WavHeader.RiffSize = dataLength + 36;
    SetId(WavHeader.WaveId, "WAVE");
    SetId(WavHeader.FmtId, "fmt ");
    WavHeader.FmtSize = 16;
    WavHeader.FormatTag = 1;
    WavHeader.Channels = 2;
    WavHeader.SamplesPerSec = 44100;
    WavHeader.BytesPerSec = 176400;
    WavHeader.BlockAlign = 4;
    WavHeader.BitsPerSample = 16;
    SetId(WavHeader.DataId, "data");
    // Gives dataLength back: for 176400 bytes RiffSize is 176436, and 176436 - 44 + 8 = 176400.
    WavHeader.DataLength = WavHeader.RiffSize - 44 + 8;
}

uint8_t CheckWavHeader() {
    const WavHeaderRecord& h = WavHeader;
    // The comma operator prints the message and then yields 1, so the first failed check is the
    // only one reported.
    if (!IdIs(h.RiffId, "RIFF")) return NoSignature("RIFF"), 1;
    if (!IdIs(h.WaveId, "WAVE")) return NoSignature("WAVE"), 1;
    if (!IdIs(h.FmtId, "fmt ")) return NoSignature("fmt "), 1;
    if (h.Channels != 1 && h.Channels != 2) return ValueError("Unknown number of channels -> ", h.Channels), 1;
    if (h.SamplesPerSec == 0) return ValueError("Invalid samples per second value -> ", h.SamplesPerSec), 1;
    if (h.BitsPerSample != 8 && h.BitsPerSample != 16)
        return ValueError("Invalid bits per sample value -> ", h.BitsPerSample), 1;
    // The id is expected at byte 36, so a header with a longer format chunk, or another chunk
    // before the data, is refused here.
    if (!IdIs(h.DataId, "data")) return NoSignature("data"), 1;
    WriteLn();
    WriteLine("--------------------------- .WAV Header ---------------------------");
    WriteLine("FmtTag Chan  Samples/s    Bytes/s BlkAlign BitsPerSample DataLength");
    Text line;
    line.len = 0;
    // The widths 6, 5, 11, 11, 9, 14 and 11 are those of the heading's columns, counted with the
    // blanks before each title.
    AppendUnsigned(line, h.FormatTag, 6);
    AppendUnsigned(line, h.Channels, 5);
    AppendUnsigned(line, h.SamplesPerSec, 11);
    AppendUnsigned(line, h.BytesPerSec, 11);
    AppendUnsigned(line, h.BlockAlign, 9);
    AppendUnsigned(line, h.BitsPerSample, 14);
    AppendUnsigned(line, h.DataLength, 11);
    WriteText(line);
    WriteLn();
    return 0;
}
