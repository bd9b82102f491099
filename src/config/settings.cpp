/*
 * Turns lines of the form key and number, first from a configuration file and then from the
 * program's arguments, into fields of the global Settings record. Each line is stripped,
 * upper-cased and matched against a table that gives the field's address, width and range; its
 * numbers are then read from the right end backwards. Arguments are applied last and so override
 * the file. Lines without a known key or a readable number change nothing.
 */
#include "settings.h"

#include "../platform/dosapi.h"

namespace {

// The values are positional and must stay in the field order of SettingsRecord; a field added
// there needs its value at the same place here.
constexpr SettingsRecord kDefaults = {
    {11, 12, 10, 15},
    {0x350, 0x250, 0x210, 0x230, 0x270, 0x290, 0x2B0, 0x2D0, 0x2F0, 0x310, 0x330, 0x370, 0x390, 0x3B0, 0x3D0, 0x3F0},
    3,     // Phase
    0,     // TimeDifferenceCheck
    1,     // DataLoopCheck
    0,     // CdSubunit
    2,     // PosErrorProtection
    100,   // PosErrorTestDepth
    1,     // Ccm
    0,     // ActOnCdReadError
    15,    // MasterVolume
    1,     // DisableSmartDrv
    1,     // DirectDriverCall
    1000,  // BearableErrorLevel
    2048,  // RecordBuffer
    512,   // FastStartBuffer
    1024,  // PlayBuffer
    0,     // UseDigPak
    2,     // UseSbMixer
    1,     // LoadDigPak
    1,     // VerifyDmaCycling
    0,     // UsePostPendingTech
    1,     // HookSoundIrq
    nullptr,
};

}  // namespace

SettingsRecord Settings = kDefaults;

namespace {

enum FieldKind : uint8_t { U8, U16, I16, I32, ByteList, WordList };

// The kind must name the real type behind field: Store casts the untyped pointer by it, and too
// wide a kind would overwrite neighbouring fields. The two list kinds do not use min and max.
struct KeyEntry {
    const char* key;
    FieldKind kind;
    int32_t min, max;
    void* field;
};

constexpr int32_t kI32Min = -2147483647 - 1;
constexpr int32_t kI32Max = 2147483647;

// In the order the reader tests them; no key is the beginning of another.
const KeyEntry kKeys[] = {
    {"IRQ", ByteList, 0, 0, Settings.Irqs},
    {"PORT", WordList, 0, 0, Settings.Ports},
    {"PHASE", U8, 0, 255, &Settings.Phase},
    {"TIMEDIFFERENCECHECK", I32, kI32Min, kI32Max, &Settings.TimeDifferenceCheck},
    {"DATALOOPCHECK", U8, 0, 255, &Settings.DataLoopCheck},
    {"CDSUBUNIT", U8, 0, 255, &Settings.CdSubunit},
    {"POSERRORPROTECTION", U16, 0, 65535, &Settings.PosErrorProtection},
    {"POSERRORTESTDEPTH", U16, 0, 65535, &Settings.PosErrorTestDepth},
    {"CCM", U16, 0, 65535, &Settings.Ccm},
    {"ACTONCDREADERROR", U16, 0, 65535, &Settings.ActOnCdReadError},
    {"MASTERVOLUME", U8, 0, 15, &Settings.MasterVolume},
    {"DISABLESMARTDRV", I16, -32768, 32767, &Settings.DisableSmartDrv},
    {"DIRECTDRIVERCALL", I16, -32768, 32767, &Settings.DirectDriverCall},
    {"BEARABLEERRORLEVEL", I16, -32768, 32767, &Settings.BearableErrorLevel},
    {"RECORDBUFFER", I32, kI32Min, kI32Max, &Settings.RecordBuffer},
    {"FASTSTARTBUFFER", I32, kI32Min, kI32Max, &Settings.FastStartBuffer},
    {"PLAYBUFFER", I32, kI32Min, kI32Max, &Settings.PlayBuffer},
    {"USEDIGPAK", U8, 0, 255, &Settings.UseDigPak},
    {"USESBMIXER", U8, 0, 255, &Settings.UseSbMixer},
    {"LOADDIGPAK", U8, 0, 255, &Settings.LoadDigPak},
    {"VERIFYDMACYCLING", U8, 0, 255, &Settings.VerifyDmaCycling},
    {"USEPOSTPENDINGTECH", U8, 0, 255, &Settings.UsePostPendingTech},
    {"HOOKSOUNDIRQ", U8, 0, 255, &Settings.HookSoundIrq},
};

// Compares just the key's length, so "PORT=220H" and "PORT 220H" both match "PORT".
bool BeginsWith(const Text& line, const char* key) {
    uint8_t i = 0;
    for (; key[i]; i++)
        if (i >= line.len || line.ch[i] != key[i]) return false;
    return true;
}

bool IsHexLetter(char c) { return c >= 'A' && c <= 'F'; }
uint8_t HexValue(char c) { return (uint8_t)(IsDigit(c) ? c - '0' : c - 'A' + 10); }

void DeleteFirst(Text& line, uint8_t count) {
    if (count > line.len) count = line.len;
    for (uint8_t i = count; i < line.len; i++) line.ch[i - count] = line.ch[i];
    line.len = (uint8_t)(line.len - count);
}

// The casts cut the value without a check, so ApplySettingLine clamps it to the entry's range
// first.
void Store(const KeyEntry& k, int32_t value) {
    switch (k.kind) {
        case U8: *static_cast<uint8_t*>(k.field) = (uint8_t)value; break;
        case U16: *static_cast<uint16_t*>(k.field) = (uint16_t)value; break;
        case I16: *static_cast<int16_t*>(k.field) = (int16_t)value; break;
        case I32: *static_cast<int32_t*>(k.field) = value; break;
        default: break;
    }
}

template <typename T, int N>
void InsertFront(T (&list)[N], T value) {
    for (int i = N - 1; i > 0; i--) list[i] = list[i - 1];
    list[0] = value;
}

// The first key of the table with which a prepared line begins.
const KeyEntry* KeyOf(const Text& line) {
    for (const KeyEntry& k : kKeys)
        if (BeginsWith(line, k.key)) return &k;
    return nullptr;
}

}  // namespace

bool NamesSettingKey(const Text& line) { return KeyOf(line) != nullptr; }

// This also clears SelectCdDriveHook, whose default is null, so a hook has to be set after the
// reset.
void ResetSettings() { Settings = kDefaults; }

void TrimLeadingBlanks(Text& line) {
    uint8_t n = 0;
    while (n < line.len && (line.ch[n] == ' ' || line.ch[n] == '\t')) n++;
    DeleteFirst(line, n);
}

void UpperCaseText(Text& line) {
    for (uint8_t i = 0; i < line.len; i++) {
        uint8_t c = (uint8_t)line.ch[i];
        if (c >= 'a' && c <= 'z') c = (uint8_t)(c - 32);
        else if (c >= 0xA0 && c <= 0xAF) c = (uint8_t)(c - 0x20);  // code page 866 lower case
        else if (c >= 0xE0 && c <= 0xEF) c = (uint8_t)(c - 0x50);
        line.ch[i] = (char)c;
    }
}

// Leaves the line ready for KeyOf, or returns false when it is to be ignored. One leading switch
// character is optional in the file but required on the command line, which keeps track arguments
// such as "3-7" from being read as settings. Comments are tested after upper-casing, so "rem"
// counts too.
bool PrepareSettingLine(Text& line, bool fromCommandLine) {
    TrimLeadingBlanks(line);
    if (line.len == 0) return false;
    char first = line.ch[0];
    if (first == '-' || first == '/' || first == '\\')
        DeleteFirst(line, 1);
    else if (fromCommandLine)
        return false;
    UpperCaseText(line);
    if (line.len > 0 && (line.ch[0] == ':' || line.ch[0] == ';')) return false;
    if (BeginsWith(line, "REM")) return false;
    return true;
}

// Finds the last digit or H, extends the token to the left over digits and A to F, and cuts the
// line before it, so that the next call finds the number to its left. "PORT=220H,240H" gives 240H,
// then 220H. Hexadecimal needs the final H: "3F8" is refused. The line is cut even when the token
// is refused.
bool TakeTrailingNumber(Text& line, int32_t& value) {
    int last = line.len - 1;
    while (last >= 0 && !IsDigit(line.ch[last]) && line.ch[last] != 'H') last--;
    if (last < 0) return false;
    int begin = last;
    while (begin > 0 && (IsDigit(line.ch[begin - 1]) || IsHexLetter(line.ch[begin - 1]))) begin--;
    // The token is line[begin..last]; the line keeps what preceded it.
    char token[256];
    uint8_t tokenLen = (uint8_t)(last - begin + 1);
    for (uint8_t i = 0; i < tokenLen; i++) token[i] = line.ch[begin + i];
    line.len = (uint8_t)begin;

    bool allDigits = true;
    for (uint8_t i = 0; i < tokenLen; i++)
        if (!IsDigit(token[i])) allDigits = false;
    if (allDigits) {
        uint32_t v = 0;
        for (uint8_t i = 0; i < tokenLen; i++) {
            uint32_t d = (uint32_t)(token[i] - '0');
            // Tests before multiplying, so v cannot overflow: with v = 214748364 a next digit 7
            // still passes, since (2147483647 - 7) / 10 is 214748364, while 8 gives 214748363 and
            // fails.
            if (v > (2147483647u - d) / 10u) return false;  // above 2147483647: not a decimal number
            v = v * 10u + d;
        }
        value = (int32_t)v;
        return true;
    }
    if (token[tokenLen - 1] == 'H') {
        uint32_t v = 0;
        // The final H is left out of the sum. Values from 80000000H up become negative in the
        // int32_t.
        for (uint8_t i = 0; i + 1 < tokenLen; i++) v = (v << 4) | HexValue(token[i]);
        value = (int32_t)v;
        return true;
    }
    return false;
}

void ApplySettingLine(const Text& original, bool fromCommandLine) {
    Text line;
    CopyText(line, original);
    if (!PrepareSettingLine(line, fromCommandLine)) return;
    const KeyEntry* key = KeyOf(line);
    if (!key) return;
    int32_t value;
    if (key->kind == ByteList || key->kind == WordList) {
        // Numbers arrive from right to left and each goes to the front, so the list ends up in
        // written order with the old values pushed back. From the defaults, "IRQ 5,7" gives {7,
        // 11, 12, 10} and then {5, 7, 11, 12}.
        while (TakeTrailingNumber(line, value)) {
            if (key->kind == ByteList)
                InsertFront(Settings.Irqs, (uint8_t)value);
            else
                InsertFront(Settings.Ports, (uint16_t)value);
        }
        return;
    }
    if (!TakeTrailingNumber(line, value)) return;
    // MASTERVOLUME=20 is stored as 15. A minus sign is not read, so the lower bound matters just
    // for hexadecimal numbers that came out negative.
    if (value < key->min) value = key->min;
    if (value > key->max) value = key->max;
    Store(*key, value);
    // The hook runs after Store, so it already sees the new subunit.
    if (key->field == &Settings.CdSubunit && Settings.SelectCdDriveHook) Settings.SelectCdDriveHook();
}

// Produces ".;", the PATH value, ";" and the program's directory, which makes the current
// directory win over PATH and the program's directory the last resort.
void BuildSearchPath(Text& list) {
    SetText(list, ".;");
    Text value;
    GetEnv("PATH", value);
    AppendText(list, value);
    AppendChar(list, ';');
    Text self;
    ProgramPath(self);
    int slash = self.len - 1;
    while (slash >= 0 && self.ch[slash] != '\\' && self.ch[slash] != ':') slash--;
    self.len = (uint8_t)(slash + 1);  // the directory with its trailing backslash
    AppendText(list, self);
}

void SearchFile(const Text& name, const Text& list, Text& found) {
    if (FileExists(name)) {
        CopyText(found, name);
        return;
    }
    uint16_t pos = 0;
    // The test includes pos == list.len so that an empty entry after a final semicolon is tried as
    // well; pos++ then steps past the end and stops the loop.
    while (pos <= list.len) {
        Text candidate;
        candidate.len = 0;
        while (pos < list.len && list.ch[pos] != ';') AppendChar(candidate, list.ch[pos++]);
        pos++;
        char end = candidate.len ? candidate.ch[candidate.len - 1] : 0;
        if (end != ':' && end != '\\') AppendChar(candidate, '\\');
        AppendText(candidate, name);
        if (FileExists(candidate)) {
            CopyText(found, candidate);
            return;
        }
    }
    found.len = 0;
}

// A file that is not found is no error, and the defaults stand. One that is found but cannot be
// opened returns false before any argument is applied.
bool LoadSettings(const char* fileName) {
    Text name, list, found;
    SetText(name, fileName);
    BuildSearchPath(list);
    SearchFile(name, list, found);
    if (found.len > 0) {
        TextFile f;
        if (!TextOpen(f, found)) {
            Text line;
            SetText(line, "Can't open \"");
            AppendText(line, found);
            AppendChar(line, '"');
            WriteText(line);
            WriteLn();
            return false;
        }
        Text line;
        while (TextReadLine(f, line)) ApplySettingLine(line, false);
        TextClose(f);
    }
    uint16_t count = ArgumentCount();
    for (uint16_t i = 1; i <= count; i++) {
        Text arg;
        Argument(i, arg);
        ApplySettingLine(arg, true);
    }
    return true;
}
