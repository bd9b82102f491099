// A device driver's request header in the machine's memory, field by field,
// as the DOS device driver interface lays it out (MSCDEX hands such a
// request to the CD-ROM driver): one view for the driver, for MSCDEX and for
// the tests that send, play or watch a request.
#pragma once
#include <stdint.h>

#include "machine.h"

namespace vpc {

struct DeviceRequest {
    uint32_t at;  // linear address of the header

    static DeviceRequest At(FarPtr header) { return DeviceRequest{Linear(header)}; }

    uint8_t Length() const { return Read8(at); }
    void SetLength(uint8_t bytes) const { Write8(at, bytes); }
    uint8_t Subunit() const { return Read8(at + 1); }
    void SetSubunit(uint8_t unit) const { Write8(at + 1, unit); }
    uint8_t Command() const { return Read8(at + 2); }
    void SetCommand(uint8_t command) const { Write8(at + 2, command); }
    uint16_t Status() const { return Read16(at + 3); }
    void SetStatus(uint16_t status) const { Write16(at + 3, status); }
    // IOCTL: the media descriptor; READ LONG and SEEK: the addressing mode
    // (0 HSG, 1 Red Book).
    uint8_t Addressing() const { return Read8(at + 13); }
    void SetAddressing(uint8_t mode) const { Write8(at + 13, mode); }
    // IOCTL: the control block; READ LONG: the destination.
    FarPtr Transfer() const { return MakeFar(Read16(at + 16), Read16(at + 14)); }
    void SetTransfer(FarPtr p) const {
        Write16(at + 14, p.off);
        Write16(at + 16, p.seg);
    }
    // IOCTL: the control block's length; READ LONG: the sectors.
    uint16_t Count() const { return Read16(at + 18); }
    void SetCount(uint16_t count) const { Write16(at + 18, count); }
    // READ LONG, SEEK: the first sector.
    uint32_t Start() const { return Read32(at + 20); }
    void SetStart(uint32_t sector) const { Write32(at + 20, sector); }
    // READ LONG: 0 cooked, 1 raw.
    uint8_t ReadMode() const { return Read8(at + 24); }
    void SetReadMode(uint8_t mode) const { Write8(at + 24, mode); }
};

}  // namespace vpc
