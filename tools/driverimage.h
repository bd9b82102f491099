// Builds the sound driver files that the virtual PC's driver models
// recognise (see vpc/driver_images.h): a DigPak SOUNDRV.COM and an AIL 3
// .DIG. Used by tools/mkdriver and by the tests.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "../vpc/driver_images.h"

namespace driverimage {

inline void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    if (f.size() < at + 2) f.resize(at + 2);
    f[at] = (uint8_t)v;
    f[at + 1] = (uint8_t)(v >> 8);
}

inline void PutText(std::vector<uint8_t>& f, size_t at, const std::string& s, bool terminate) {
    if (f.size() < at + s.size() + 1) f.resize(at + s.size() + 1);
    std::copy(s.begin(), s.end(), f.begin() + (std::ptrdiff_t)at);
    if (terminate) f[at + s.size()] = 0;
}

// A near jump at `at` to `target`.
inline void PutJump(std::vector<uint8_t>& f, size_t at, size_t target) {
    f[at] = 0xE9;
    Put16(f, at + 1, (uint16_t)(target - (at + 3)));
}

inline void PutModelText(std::vector<uint8_t>& f, size_t at, const char* kind, const std::string& params) {
    std::string text = std::string(vpc::kModelTag) + kind + (params.empty() ? "" : " " + params);
    if (text.size() >= vpc::kModelTextMax) {
        fprintf(stderr, "driver model parameters too long: %s\n", params.c_str());
        exit(2);
    }
    PutText(f, at, text, true);
}

// SOUNDRV.COM. The entries hold real-mode code too: initialisation answers
// AX = the model's "init" value and de-installation returns at once, so the
// file loads and initialises on a real PC; the play calls exist only in the
// model.
inline std::vector<uint8_t> DigPak(const std::string& params = "") {
    std::vector<uint8_t> f(vpc::kDigPakFileSize, 0);
    const size_t exitStub = vpc::kDigPakCode, initStub = exitStub + 2, deinstallStub = initStub + 4;
    PutJump(f, 0, exitStub);
    PutText(f, vpc::kDigPakSignature, "DIGPAK", false);
    PutModelText(f, vpc::kDigPakModelText, "DIGPAK", params);
    PutJump(f, vpc::kDigPakInitEntry, initStub);
    PutJump(f, vpc::kDigPakDeinstallEntry, deinstallStub);
    f[exitStub] = 0xCD;  // int 20h: run on its own, the file does nothing
    f[exitStub + 1] = 0x20;
    long init = 0;
    size_t at = params.find("init=");
    if (at != std::string::npos) init = strtol(params.c_str() + at + 5, nullptr, 0);
    f[initStub] = 0xB8;  // mov ax, init
    Put16(f, initStub + 1, (uint16_t)init);
    f[initStub + 3] = 0xCB;      // retf
    f[deinstallStub] = 0xCB;     // retf
    return f;
}

struct AilConfig {
    uint16_t io = 0x220, irq = 5, dma8 = 1, dma16 = 5;
};

struct Ail3Spec {
    std::string signature = "AIL3DIG";
    uint16_t handle = 0x5A17;
    AilConfig defaults;
    std::vector<AilConfig> table;
    std::string envName;     // the variable that configures the driver; empty = none
    std::string configText;  // the driver's own text at 3Ah
    std::string params;      // model parameters ("io=0x240 irq=7 volume=90")
};

inline void PutConfig(std::vector<uint8_t>& f, size_t at, const AilConfig& c) {
    Put16(f, at, c.io);
    Put16(f, at + 2, c.irq);
    Put16(f, at + 4, c.dma8);
    Put16(f, at + 6, c.dma16);
    for (size_t i = 8; i < 24; i++) f[at + i] = (uint8_t)(0xA0 + i);  // carried along unread
}

// The far pointers hold offsets only; the driver's function 300h gives them
// its segment. The entry is an IRET for a real PC, which then answers no
// configuration as working.
inline std::vector<uint8_t> Ail3(const Ail3Spec& s) {
    size_t tables = vpc::kAilTables;
    size_t envAt = tables + s.table.size() * 24;
    std::vector<uint8_t> f(envAt + s.envName.size() + 1, 0);
    PutText(f, 0, s.signature, false);
    Put16(f, 0x0C, (uint16_t)tables);
    Put16(f, 0x10, (uint16_t)s.table.size());
    Put16(f, 0x12, s.envName.empty() ? 0 : (uint16_t)envAt);
    PutConfig(f, 0x16, s.defaults);
    Put16(f, 0x32, s.handle);
    Put16(f, 0x34, vpc::kAilEntry);
    PutText(f, 0x3A, s.configText.substr(0, 127), true);
    PutModelText(f, vpc::kAilModelText, "AIL3", s.params);
    f[vpc::kAilEntry] = 0xCF;  // iret
    for (size_t i = 0; i < s.table.size(); i++) PutConfig(f, tables + i * 24, s.table[i]);
    if (!s.envName.empty()) PutText(f, envAt, s.envName, true);
    return f;
}

inline bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok;
}

}  // namespace driverimage
