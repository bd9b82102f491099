// The sound driver images that tools/mkdriver makes and the driver models
// (digpak.cpp, ail3.cpp) recognise: where in the file each model keeps what
// the calls need. Offsets are from the first byte of the file.
#pragma once
#include <stdint.h>

namespace vpc {

// Model parameters: the text "VPC-MODEL:", the kind, then blank-separated
// key=value pairs (decimal, or hexadecimal with 0x), zero-terminated.
constexpr const char* kModelTag = "VPC-MODEL:";
constexpr uint16_t kModelTextMax = 0x80;

// DigPak .COM file: a jump at 0, "DIGPAK" at 3..8, the two status words,
// the model text, then the entries at 100h (initialise) and 103h
// (de-install), each a three-byte jump.
constexpr uint16_t kDigPakSignature = 0x03;
constexpr uint16_t kDigPakPendingWord = 0x0A;
constexpr uint16_t kDigPakSemaphoreWord = 0x0C;
constexpr uint16_t kDigPakModelText = 0x10;
constexpr uint16_t kDigPakInitEntry = 0x100;
constexpr uint16_t kDigPakDeinstallEntry = 0x103;
constexpr uint16_t kDigPakCode = 0x110;  // the real-mode stubs the jumps reach
constexpr uint16_t kDigPakFileSize = 0x120;

// AIL 3 .DIG file: the header (signature, configuration table pointer and
// count, environment name pointer, I/O configuration, busy word, handle,
// entry offset, configuration text area of 128 bytes at 3Ah), then the
// model text, the driver's state record, the entry and the tables.
constexpr uint16_t kAilModelText = 0xC0;
constexpr uint16_t kAilStateRecord = 0x140;  // 16 bytes: half pointers at 0 and 4, playing half at 8
constexpr uint16_t kAilEntry = 0x150;
constexpr uint16_t kAilTables = 0x160;

}  // namespace vpc
