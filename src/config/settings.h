// The Settings record: one field per configuration key, with its defaults,
// and the configuration reader (file "VESKO.Cfg" and command-line switches).
#pragma once
#include <stdint.h>

#include "../platform/text.h"

struct SettingsRecord {
    uint8_t Irqs[4];
    uint16_t Ports[16];
    uint8_t Phase;
    int32_t TimeDifferenceCheck;
    uint8_t DataLoopCheck;
    uint8_t CdSubunit;
    uint16_t PosErrorProtection;
    uint16_t PosErrorTestDepth;
    uint16_t Ccm;
    uint16_t ActOnCdReadError;
    uint8_t MasterVolume;
    int16_t DisableSmartDrv;
    int16_t DirectDriverCall;
    int16_t BearableErrorLevel;
    int32_t RecordBuffer;
    int32_t FastStartBuffer;
    int32_t PlayBuffer;
    uint8_t UseDigPak;
    uint8_t UseSbMixer;
    uint8_t LoadDigPak;
    uint8_t VerifyDmaCycling;
    uint8_t UsePostPendingTech;
    uint8_t HookSoundIrq;
    // Called each time a CDSUBUNIT value has been stored.
    void (*SelectCdDriveHook)();
};

extern SettingsRecord Settings;

// Puts every field back to its default (program start).
void ResetSettings();

bool LoadSettings(const char* fileName);
void ApplySettingLine(const Text& line, bool fromCommandLine);
bool PrepareSettingLine(Text& line, bool fromCommandLine);
// Whether a prepared line begins with one of the keys.
bool NamesSettingKey(const Text& line);
bool TakeTrailingNumber(Text& line, int32_t& value);
void TrimLeadingBlanks(Text& line);
void UpperCaseText(Text& line);
void BuildSearchPath(Text& list);
// The file search: the name as given, then each entry of the list. The
// result is the first candidate that is an existing file, or empty.
void SearchFile(const Text& name, const Text& list, Text& found);
