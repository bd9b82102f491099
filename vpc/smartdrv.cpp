// SmartDrv, the disk cache, as a DOS program sees it through INT 2Fh
// AX=4A10h. Absent unless VPC_SMARTDRV lists the drives it caches:
// "C=rw,D=r,E=" gives each drive letter the caches that are on (r read,
// w write); a "!" marks a drive whose cache settings cannot be changed (the
// set subfunctions are acknowledged and have no effect); "none" installs
// SmartDrv with no drive. Drives not listed answer status FFh (not
// cacheable). The final state of every listed drive is reported.
#include <ctype.h>

#include <string>

#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

constexpr uint16_t kAnswer = 0xBABE;
constexpr uint16_t kVersion = 0x0502;  // left in BP by the installation check
constexpr uint8_t kReadOff = 0x80;
constexpr uint8_t kWriteOff = 0x40;

struct CachedDrive {
    bool listed = false;
    bool readOn = false, writeOn = false;
    bool fixed = false;
};

struct SmartDrvState {
    bool present = false;
    CachedDrive drives[26];
    uint64_t calls = 0, flushes = 0, resets = 0;
};

SmartDrvState sd;

void ParseDrives(const std::string& spec) {
    if (spec == "none") return;
    size_t at = 0;
    while (at <= spec.size()) {
        size_t end = spec.find(',', at);
        if (end == std::string::npos) end = spec.size();
        std::string entry = spec.substr(at, end - at);
        at = end + 1;
        if (entry.size() < 2 || !isalpha((unsigned char)entry[0]) || entry[1] != '=')
            MachineError("VPC_SMARTDRV entries are LETTER=[r][w][!]: " + entry);
        CachedDrive& d = sd.drives[toupper((unsigned char)entry[0]) - 'A'];
        d.listed = true;
        for (size_t i = 2; i < entry.size(); i++) {
            switch (entry[i]) {
                case 'r': d.readOn = true; break;
                case 'w': d.writeOn = true; break;
                case '!': d.fixed = true; break;
                default: MachineError("VPC_SMARTDRV entries are LETTER=[r][w][!]: " + entry);
            }
        }
    }
}

uint8_t StatusByte(const CachedDrive& d) {
    return (uint8_t)((d.readOn ? 0 : kReadOff) | (d.writeOn ? 0 : kWriteOff));
}

void DriveCache(Regs& r) {
    if (r.bp >= 26) return;  // no such drive: the call goes unanswered
    CachedDrive& d = sd.drives[r.bp];
    r.ax = kAnswer;
    if (!d.listed) {
        r.dx = MakeWord(HighByte(r.dx), 0xFF);
        return;
    }
    if (!d.fixed) {
        switch (LowByte(r.dx)) {
            case 1: d.readOn = true; break;
            case 2: d.readOn = false; break;
            case 3: d.writeOn = true; break;
            case 4: d.writeOn = false; break;
            default: break;
        }
    }
    r.dx = MakeWord(HighByte(r.dx), StatusByte(d));
}

bool Multiplex4A(Regs& r) {
    if (!sd.present || LowByte(r.ax) != 0x10) return false;
    sd.calls++;
    Spend(50 * kMicro);
    switch (r.bx) {
        case 0x0000:
            r.ax = kAnswer;
            r.bp = kVersion;
            return true;
        case 0x0001:
            sd.flushes++;
            r.ax = kAnswer;
            return true;
        case 0x0002:
            sd.resets++;
            r.ax = kAnswer;
            return true;
        case 0x0003:
            DriveCache(r);
            return true;
        default:
            return false;
    }
}

void Install() {
    sd = SmartDrvState();
    std::string spec = Setting("VPC_SMARTDRV", "");
    if (spec.empty()) return;
    sd.present = true;
    ParseDrives(spec);
    RegisterMultiplex(0x4A, Multiplex4A);
}

void Shutdown() {
    if (!sd.present) return;
    std::string drives;
    for (int i = 0; i < 26; i++) {
        const CachedDrive& d = sd.drives[i];
        if (!d.listed) continue;
        if (!drives.empty()) drives += ",";
        drives += std::string(1, (char)('A' + i)) + "=" + (d.readOn ? "r" : "") + (d.writeOn ? "w" : "");
    }
    ReportValue("smartdrv_drives", "\"" + drives + "\"");
    ReportCounter("smartdrv_calls", sd.calls);
    ReportCounter("smartdrv_flushes", sd.flushes);
    ReportCounter("smartdrv_resets", sd.resets);
}

struct Registration {
    Registration() { RegisterDevice({"smartdrv", Install, Shutdown}); }
} registration;

}  // namespace

}  // namespace vpc
