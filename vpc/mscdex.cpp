// MSCDEX on INT 2Fh AH=15h: the drive count, the CD drive check, the
// version, the drive letters and the delivery of device requests to the
// CD-ROM driver, which it finds by name in the device chain at kDeviceSeg.
// VPC_MSCDEX sets the version ("2.23", "2.0", ...: the minor version is the
// decimal number after the dot) or removes it ("absent"). Device requests
// through 1510h exist from version 2.10 on, as in the real one.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_request.h"
#include "devices.h"
#include "disc.h"
#include "machine.h"

namespace vpc {

namespace {

struct MscdexState {
    bool present = false;
    uint8_t major = 2, minor = 23;
    std::vector<uint8_t> drives;
    bool delivering = false;
    uint64_t requests = 0;
};

MscdexState mscdex;

// The CD-ROM drivers in the device chain at kDeviceSeg (names MSCD001,
// MSCD002, ...), in chain order; each drive letter is one unit of one of
// them, in turn.
struct DriveRoute {
    uint32_t header;  // linear address of the driver's device header
    uint8_t unit;
};

std::vector<DriveRoute> Routes() {
    std::vector<DriveRoute> routes;
    FarPtr p = MakeFar(kDeviceSeg, 0);
    for (int hops = 0; hops < 32 && routes.size() < mscdex.drives.size(); hops++) {
        uint32_t h = Linear(p);
        bool cd = Read8(h + 10) == 'M' && Read8(h + 11) == 'S' && Read8(h + 12) == 'C' && Read8(h + 13) == 'D';
        for (uint8_t unit = 0; cd && unit < Read8(h + 0x15) && routes.size() < mscdex.drives.size(); unit++) {
            // the header gets the letter (1 = A:) of its driver's first drive
            if (unit == 0) Write8(h + 0x14, (uint8_t)(mscdex.drives[routes.size()] + 1));
            routes.push_back({h, unit});
        }
        uint32_t next = Read32(h);
        if ((next & 0xFFFF) == 0xFFFF) break;
        p = MakeFar((uint16_t)(next >> 16), (uint16_t)next);
    }
    return routes;
}

int UnitOf(uint16_t drive) {
    auto it = std::find(mscdex.drives.begin(), mscdex.drives.end(), drive);
    return it == mscdex.drives.end() ? -1 : (int)(it - mscdex.drives.begin());
}

void Fail(Regs& r, uint16_t code) {
    r.ax = code;
    r.flags |= FlagCarry;
}

// 1510h: MSCDEX puts the drive's unit into the request and calls its
// driver's strategy and interrupt entries.
void DeliverRequest(Regs& r) {
    int index = UnitOf(r.cx);
    std::vector<DriveRoute> routes = Routes();
    if (index < 0 || (size_t)index >= routes.size()) return Fail(r, 0x000F);  // invalid drive
    if (mscdex.delivering) return Fail(r, 0x0001);                            // no nested requests
    mscdex.delivering = true;
    mscdex.requests++;
    uint32_t header = routes[(size_t)index].header;
    FarPtr request = MakeFar(r.es, r.bx);
    DeviceRequest::At(request).SetSubunit(routes[(size_t)index].unit);
    uint16_t seg = (uint16_t)(header >> 4);
    Regs call = {};
    call.es = request.seg;
    call.bx = request.off;
    CallCode(MakeFar(seg, Read16(header + 6)), call, Return::Retf);
    call = Regs();
    call.es = request.seg;
    call.bx = request.off;
    CallCode(MakeFar(seg, Read16(header + 8)), call, Return::Retf);
    mscdex.delivering = false;
    r.flags &= (uint16_t)~FlagCarry;
}

bool Multiplex15(Regs& r) {
    if (!mscdex.present) return false;
    switch (LowByte(r.ax)) {
        case 0x00:
            r.bx = (uint16_t)mscdex.drives.size();
            r.cx = mscdex.drives.empty() ? 0 : mscdex.drives[0];
            return true;
        case 0x01: {  // the drive device list: unit, then the driver's header, per drive
            std::vector<DriveRoute> routes = Routes();
            uint32_t at = Linear(MakeFar(r.es, r.bx));
            for (size_t i = 0; i < routes.size(); i++) {
                Write8(at + 5 * (uint32_t)i, routes[i].unit);
                Write16(at + 5 * (uint32_t)i + 1, (uint16_t)(routes[i].header & 15));
                Write16(at + 5 * (uint32_t)i + 3, (uint16_t)(routes[i].header >> 4));
            }
            return true;
        }
        case 0x0B:
            r.bx = 0xADAD;
            r.ax = UnitOf(r.cx) >= 0 ? 0x5AD8 : 0;
            return true;
        case 0x0C:
            r.bx = MakeWord(mscdex.major, mscdex.minor);
            return true;
        case 0x0D:
            for (size_t i = 0; i < mscdex.drives.size(); i++)
                Write8(Linear(MakeFar(r.es, r.bx)) + (uint32_t)i, mscdex.drives[i]);
            return true;
        case 0x10:
            if (mscdex.major < 2 || (mscdex.major == 2 && mscdex.minor < 10)) return false;
            DeliverRequest(r);
            return true;
        default:
            return false;
    }
}

void ReadVersion() {
    std::string v = Setting("VPC_MSCDEX", "2.23");
    if (v == "absent") return;
    size_t dot = v.find('.');
    std::string major = v.substr(0, dot), minor = dot == std::string::npos ? "" : v.substr(dot + 1);
    auto number = [](const std::string& s) {
        return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos && atoi(s.c_str()) < 256;
    };
    if (!number(major) || !number(minor)) MachineError("VPC_MSCDEX: '" + v + "' is not a version such as 2.23, or absent");
    mscdex.major = (uint8_t)atoi(major.c_str());
    mscdex.minor = (uint8_t)atoi(minor.c_str());
    mscdex.present = true;
}

void Install() {
    mscdex = MscdexState();
    ReadVersion();
    mscdex.drives = CdDriveNumbers();
    if (mscdex.present) Routes();
    RegisterMultiplex(0x15, Multiplex15);
}

void Shutdown() {
    if (mscdex.present) ReportCounter("mscdex_requests", mscdex.requests);
}

const bool registered = (RegisterDevice({"MSCDEX", Install, Shutdown}), true);

}  // namespace

}  // namespace vpc
