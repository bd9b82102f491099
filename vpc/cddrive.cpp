// The CD-ROM drives and their device driver. The driver's header sits at
// kDeviceSeg:0000 in conventional memory with strategy and interrupt entries
// in native code; MSCDEX finds it there by name and calls it, and a program
// may call it directly. One driver serves every drive of VPC_CD_DRIVES, unit
// n being the n-th letter; with VPC_CD_DRIVERS=separate each drive has a
// driver of its own (MSCD001, MSCD002, ...), one segment apart, and is unit 0
// of it.
//
// The drive model: reading speed and seek time in virtual time, a read
// buffer that keeps the last sectors of a request as they were read, the busy
// state of a drive playing audio on its own or seeking, media changes, and
// faults of real drives and emulators, seeded and reproducible: reads
// displaced by a few bytes, unreadable sectors and an unreadable tail before
// the lead-out, a partial last sector that fails, a failure that sticks, and
// a failed read that hands over older bytes with the ones it read.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device_request.h"
#include "devices.h"
#include "disc.h"
#include "machine.h"
#include "playrun.h"

namespace vpc {

namespace {

// The device header and the driver's entries.
constexpr uint16_t kHeaderOffset = 0x0000;
constexpr uint16_t kStrategyOffset = 0x0020;
constexpr uint16_t kInterruptOffset = 0x0030;
constexpr uint16_t kAttributes = 0xC800;  // character device, IOCTL, open/close
const char kDriverName[9] = "MSCD001 ";

// Status word: done, busy, error and the error codes of the device-driver
// interface.
constexpr uint16_t kDone = 0x0100, kBusy = 0x0200, kError = 0x8000;
constexpr uint16_t kUnknownUnit = kError | 0x01, kNotReady = kError | 0x02, kUnknownCommand = kError | 0x03,
                   kCrcError = kError | 0x04, kBadLength = kError | 0x05, kSectorNotFound = kError | 0x08,
                   kReadFault = kError | 0x0B, kGeneralFailure = kError | 0x0C, kDiscChanged = kError | 0x0F;

// Device parameters of IOCTL input 6: door unlocked, raw and cooked reading,
// data and audio, audio channel control, HSG and Red Book addressing.
constexpr uint32_t kDeviceParameters = 0x0316;
constexpr uint32_t kNoDisc = 0x0800;

constexpr Nanos kRequestCost = 30 * kMicro;           // the driver's own work per request
constexpr double kFullStrokeSectors = 74 * 60 * 75.0;  // a seek across a whole disc

// The sectors a drive's reads brought in lately, as the image holds them
// (before any displacement), a sector in slot sector % kRecentSectors: the
// play run's judge reads the disc's audio there when it can instead of from
// the image again. It lags the reads by the program's read-ahead, a few
// hundred sectors; what is not here any more comes from the image.
constexpr uint32_t kRecentSectors = 512;
// Counts every change of where the judge may be reading sectors in place: a
// read putting sectors in a drive's slots, or the judge turning to another
// drive. Never reset, so that it also tells one machine's from the next's.
uint64_t recentChanges = 0;
struct RecentSectors {
    std::unique_ptr<uint8_t[]> data;  // taken at the first read
    std::unique_ptr<int64_t[]> held;  // the sector in each slot, -1 for none
    bool reading = false;             // a read is putting sectors in its slots
    uint8_t* Slot(uint32_t i) { return data.get() + (size_t)i * kRawSectorBytes; }
    bool Holds(uint32_t first, uint32_t count) const {
        if (!data || count > kRecentSectors) return false;
        for (uint32_t i = 0; i < count; i++)
            if (held[(first + i) % kRecentSectors] != (int64_t)first + i) return false;
        return true;
    }
};

struct Unit {
    uint8_t drive = 0;
    std::unique_ptr<Disc> disc;
    uint32_t head = 0;  // the sector after the last one read
    bool playing = false, paused = false;
    uint32_t playStart = 0, playEnd = 0;  // HSG sectors of the last play
    Nanos playBegan = 0;
    long changesLeft = 0;   // media-changed queries still to answer "changed"
    long unknownLeft = 0;   // ... to answer "don't know" (-1: always)
    bool swapUnseen = false;  // a changed disc the drive has not yet told of
    Nanos seekUntil = 0;      // the head is moving until then (busy)
    uint8_t channels[8] = {0, 0xFF, 1, 0xFF, 2, 0, 3, 0};
    uint64_t requests = 0;
    // The read buffer: the last sectors of the last raw request, the bytes
    // as they came off the disc, and the displacement of the last of them.
    std::vector<uint8_t> buffer;
    uint32_t bufferFirst = 0, bufferCount = 0;
    int32_t bufferShift = 0;
    bool failing = false;  // VPC_CD_FAIL_STICKS: a read failed, and every one fails since
    // VPC_CD_FAILED_TRANSFER=stale: the drive's transfer buffer as its last
    // request left it.
    std::vector<uint8_t> transfer;
    RecentSectors recent;
};

constexpr size_t kMaxDrivers = 24;      // drive letters D to Z but P
constexpr uint16_t kDriverSegs = 0x10;  // each driver's segment is 256 bytes after the one before

struct DriveState {
    std::vector<Unit> units;
    FarPtr pending[kMaxDrivers] = {};  // the request of each driver's last strategy call
    double sectorsPerSecond = 4 * 75.0;
    Nanos fullSeek = 100 * kMilli;
    long jitterBytes = 0;
    double jitterProbability = 1;
    std::set<uint32_t> bad;
    uint32_t tailBad = 0;        // sectors before the lead-out that cannot be read
    uint32_t bufferSectors = 0;  // the read buffer's size (0: none)
    bool separateDrivers = false;
    bool partialFails = false;   // VPC_CD_PARTIAL_SECTOR=fail
    bool failSticks = false;     // VPC_CD_FAIL_STICKS=1
    bool staleTransfer = false;  // VPC_CD_FAILED_TRANSFER=stale
    std::map<int, uint32_t> tocFrames;  // VPC_CD_TOC: misreported addresses, by track (0 = lead-out)
    uint64_t rng = 0;
    size_t lastReadUnit = 0;
    uint64_t requests = 0, readLongs = 0, sectorsRead = 0, displacedReads = 0, failedReads = 0;
    uint64_t bufferedSectors = 0, bufferSeams = 0;
};

std::unique_ptr<DriveState> drive;

uint64_t NextRandom() {  // splitmix64
    uint64_t z = (drive->rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
double RandomUnit() { return (double)(NextRandom() >> 11) / 9007199254740992.0; }

double SettingNumber(const char* name, const char* fallback, double low, double high) {
    std::string v = Setting(name, fallback);
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    if (v.empty() || *end || !(d >= low && d <= high)) {
        char range[64];
        snprintf(range, sizeof range, "from %g to %g", low, high);
        MachineError(std::string(name) + ": '" + v + "' is not a number " + range);
    }
    return d;
}

uint32_t SettingCount(const char* name, double high) {
    double d = SettingNumber(name, "0", 0, high);
    if (d != floor(d)) MachineError(std::string(name) + ": '" + Setting(name, "0") + "' is not a whole number");
    return (uint32_t)d;
}

// A setting of two values: false for the first (the default), true for the
// second.
bool SettingChoice(const char* name, const char* off, const char* on) {
    std::string v = Setting(name, off);
    if (v != off && v != on) MachineError(std::string(name) + ": '" + v + "' is not " + off + " or " + on);
    return v == on;
}

void ReadJitter() {
    std::string v = Setting("VPC_CD_JITTER", "0");
    size_t at = v.find('@');
    std::string bytes = v.substr(0, at);
    char* end = nullptr;
    long n = strtol(bytes.c_str(), &end, 10);
    if (bytes.empty() || *end || n < 0 || n > 27 * 2352) MachineError("VPC_CD_JITTER: '" + v + "' is not BYTES[@PROBABILITY]");
    drive->jitterBytes = n;
    if (at != std::string::npos) {
        std::string p = v.substr(at + 1);
        double d = strtod(p.c_str(), &end);
        if (p.empty() || *end || !(d >= 0 && d <= 1)) MachineError("VPC_CD_JITTER: the probability in '" + v + "' is not from 0 to 1");
        drive->jitterProbability = d;
    }
}

void ReadBadSectors() {
    std::string v = Setting("VPC_CD_BAD", "");
    size_t at = 0;
    while (!v.empty() && at <= v.size()) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        std::string item = v.substr(at, comma - at);
        char* end = nullptr;
        unsigned long s = strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end || s > 0xFFFFFFFFul) MachineError("VPC_CD_BAD: '" + item + "' is not a sector number");
        drive->bad.insert((uint32_t)s);
        at = comma + 1;
    }
}

// A driver that misreads a disc reports addresses of its own in the table
// of contents: VPC_CD_TOC, "N=MM:SS:FF,..." with N a track number or
// "leadout" (minutes up to 255, as such drivers report them).
void ReadTocFault() {
    std::string v = Setting("VPC_CD_TOC", "");
    size_t at = 0;
    while (!v.empty() && at <= v.size()) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        std::string item = v.substr(at, comma - at);
        char key[16];
        unsigned m, sec, f;
        char tail;
        int track = 0;
        if (sscanf(item.c_str(), "%15[^=]=%u:%u:%u%c", key, &m, &sec, &f, &tail) != 4 || m > 255 || sec > 59 ||
            f > 74 || (strcmp(key, "leadout") != 0 && (sscanf(key, "%d%c", &track, &tail) != 1 || track < 1 || track > 99)))
            MachineError("VPC_CD_TOC: '" + item + "' is not TRACK=MM:SS:FF or leadout=MM:SS:FF");
        drive->tocFrames[track] = MsfToFrames(m, sec, f);
        at = comma + 1;
    }
}

// A Red Book address as the driver's requests carry it: frame, second,
// minute, 0.
void AddressBytes(uint32_t frames, uint8_t* out) {
    Msf a = FramesToMsf(frames);
    out[0] = (uint8_t)a.frames;
    out[1] = (uint8_t)a.seconds;
    out[2] = (uint8_t)a.minutes;
    out[3] = 0;
}

void TocAddress(int track, uint32_t hsg, uint8_t* out) {
    auto it = drive->tocFrames.find(track);
    AddressBytes(it != drive->tocFrames.end() ? it->second : hsg + kLeadInFrames, out);
}

void RedBook(uint32_t hsg, uint8_t* out) { AddressBytes(hsg + kLeadInFrames, out); }

uint16_t DriverSeg(const Unit& u) {
    size_t index = drive->separateDrivers ? (size_t)(&u - drive->units.data()) : 0;
    return (uint16_t)(kDeviceSeg + index * kDriverSegs);
}

bool HasDisc(const Unit& u) { return u.disc && !u.disc->Empty(); }

uint32_t PlayPosition(const Unit& u) {
    uint64_t done = (Now() - u.playBegan) * kSectorsPerSecond / kSecond;
    return (uint32_t)std::min<uint64_t>(u.playStart + done, u.playEnd);
}

// True while the drive plays audio on its own; a play that has reached its
// end is over.
bool Playing(Unit& u) {
    if (u.playing && PlayPosition(u) >= u.playEnd) u.playing = false;
    return u.playing;
}

const DiscTrack* FindTrack(const Unit& u, int number) {
    for (const DiscTrack& t : u.disc->Tracks())
        if (t.number == number) return &t;
    return nullptr;
}

Nanos SeekTime(uint32_t from, uint32_t to) {
    if (from == to) return 0;
    double distance = fabs((double)to - (double)from);
    double fraction = std::min(1.0, distance / kFullStrokeSectors);
    return (Nanos)((double)drive->fullSeek * (0.1 + 0.9 * fraction));
}

Nanos SectorTime() { return (Nanos)((double)kSecond / drive->sectorsPerSecond); }

// The bytes of a raw read that starts shift bytes from a sector's start;
// outside the disc's program area the drive returns silence.
class RawReader {
public:
    // The sectors it reads are kept in recent for the judge. A read that
    // begins while another is still reading (a program reading from a
    // handler of an interrupt served meanwhile) keeps none: the slots the
    // first one reads from must stay as they are.
    RawReader(const Disc& disc, RecentSectors& recent)
        : disc_(disc), recent_(recent.reading ? nullptr : &recent) {
        if (recent_) recent_->reading = true;
    }
    ~RawReader() {
        if (recent_) recent_->reading = false;
    }
    // The sectors [first, first + count) that the reads will want, read at
    // once (only the host's work: the same bytes as sector by sector).
    void Prefetch(int64_t first, uint32_t count) {
        if (first < 0) count -= (uint32_t)std::min<int64_t>(count, -first), first = 0;
        aheadFirst_ = first;
        aheadCount_ = count;
        if (!count) return;
        uint32_t slot = (uint32_t)(first % kRecentSectors);
        if (recent_ && count <= kRecentSectors) {
            // Read into the slots themselves: one after the other, or round
            // the end of the slots in two pieces.
            Keep(count, slot);
            aheadHead_ = std::min(count, kRecentSectors - slot);
            uint8_t* head = recent_->Slot(slot);
            uint8_t* tail = recent_->Slot(0);
            disc_.ReadRawRange((uint32_t)first, aheadHead_, head);
            if (count > aheadHead_) disc_.ReadRawRange((uint32_t)first + aheadHead_, count - aheadHead_, tail);
            ahead_ = head;
            aheadTail_ = tail;
            Held(first, count, slot);
            return;
        }
        own_.reset(new uint8_t[(size_t)count * kRawSectorBytes]);  // every byte is read into
        ahead_ = own_.get();
        aheadHead_ = count;
        disc_.ReadRawRange((uint32_t)first, count, own_.get());
    }
    // The sector's raw bytes read with the shift, valid until the next call:
    // where the prefetched sectors hold them they are read in place.
    const uint8_t* Read(uint32_t sector, int32_t shift) {
        int64_t at = (int64_t)sector * kRawSectorBytes + shift;
        int64_t first = at >= 0 ? at / kRawSectorBytes : (at - (int64_t)kRawSectorBytes + 1) / kRawSectorBytes;
        uint32_t offset = (uint32_t)(at - first * kRawSectorBytes);
        // In place where its bytes lie in one piece.
        int64_t i = first - aheadFirst_, last = i + (offset ? 1 : 0);
        if (i >= 0 && last < (int64_t)aheadCount_ && (last < (int64_t)aheadHead_ || i >= (int64_t)aheadHead_))
            return Ahead(i) + offset;
        const uint8_t* a = Sector(first);
        if (!offset) return a;
        memcpy(joined_, a + offset, kRawSectorBytes - offset);
        memcpy(joined_ + (kRawSectorBytes - offset), Sector(first + 1), offset);
        return joined_;
    }

private:
    // The slots of [first, first + count) from slot on (round the end) hold
    // nothing until the read has filled them.
    void Keep(uint32_t count, uint32_t slot) {
        if (!recent_->data) {
            recent_->data.reset(new uint8_t[(size_t)kRecentSectors * kRawSectorBytes]);
            recent_->held.reset(new int64_t[kRecentSectors]);
            std::fill(recent_->held.get(), recent_->held.get() + kRecentSectors, -1);
        }
        for (uint32_t i = 0; i < count; i++) recent_->held[(slot + i) % kRecentSectors] = -1;
        recentChanges++;
    }
    void Held(int64_t first, uint32_t count, uint32_t slot) {
        for (uint32_t i = 0; i < count; i++) recent_->held[(slot + i) % kRecentSectors] = first + i;
    }
    // The ith prefetched sector.
    const uint8_t* Ahead(int64_t i) const {
        return i < (int64_t)aheadHead_ ? ahead_ + (size_t)i * kRawSectorBytes
                                       : aheadTail_ + (size_t)(i - aheadHead_) * kRawSectorBytes;
    }
    const uint8_t* Sector(int64_t s) {
        if (s >= aheadFirst_ && s - aheadFirst_ < (int64_t)aheadCount_) return Ahead(s - aheadFirst_);
        for (Slot& slot : slots_)
            if (slot.sector == s) return slot.data;
        Slot& slot = slots_[next_ ^= 1];
        slot.sector = s;
        if (s < 0 || !disc_.ReadRaw((uint32_t)s, slot.data)) memset(slot.data, 0, kRawSectorBytes);
        return slot.data;
    }
    struct Slot {
        // No sector yet: -1 is a real request (before the disc's start).
        int64_t sector = INT64_MIN;
        uint8_t data[kRawSectorBytes];
    };
    const Disc& disc_;
    RecentSectors* recent_;
    Slot slots_[2];
    int next_ = 0;
    // The prefetched sectors: in recent_'s slots or own_, the first
    // aheadHead_ of them from ahead_ on, the rest (round the end of the
    // slots) from aheadTail_ on.
    const uint8_t* ahead_ = nullptr;
    const uint8_t* aheadTail_ = nullptr;
    uint32_t aheadHead_ = 0;
    std::unique_ptr<uint8_t[]> own_;
    int64_t aheadFirst_ = 0;
    uint32_t aheadCount_ = 0;
    uint8_t joined_[kRawSectorBytes];  // a displaced sector made of two slots
};

void WriteMemory(uint32_t at, const uint8_t* data, uint32_t n) {
    if (at + n <= kMemorySize)
        memcpy(Memory() + at, data, n);
    else
        for (uint32_t i = 0; i < n; i++) Write8(at + i, data[i]);
}

// The most of a request that the transfer buffer of VPC_CD_FAILED_TRANSFER
// keeps; the rest of a longer request is left alone.
constexpr uint64_t kTransferBufferBytes = 64 * kRawSectorBytes;

// A byte of memory that no read filled: noise that lies on no disc, the
// same in every run.
uint8_t Noise(uint64_t at, uint64_t failure) {
    uint64_t z = (at >> 3) * 0x9E3779B97F4A7C15ull ^ (failure + 1) * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    return (uint8_t)((z ^ (z >> 29)) >> (8 * (at & 7)));
}

// An emulator that reads a request into a buffer of its own hands the whole
// buffer over, also when a sector fails (DOSBox 0.74): behind the bytes it
// read, the destination gets what the buffer held before, the bytes of the
// drive's previous request where it reached, else noise. Keeps what this
// request leaves in the buffer for the next.
void LeaveTransfer(Unit& u, uint32_t at, uint64_t read, uint64_t total) {
    if (!drive->staleTransfer) return;
    uint64_t n = std::min(total, kTransferBufferBytes);
    std::vector<uint8_t> now((size_t)n);
    for (uint64_t k = 0; k < n; k++) {
        if (k < read)
            now[k] = Read8(at + (uint32_t)k);
        else
            now[k] = k < u.transfer.size() ? u.transfer[k] : Noise(k, drive->failedReads);
    }
    if (n > read) WriteMemory(at + (uint32_t)read, now.data() + read, (uint32_t)(n - read));
    u.transfer.swap(now);
}

// READ LONG: the sectors before a failing one are transferred, then the
// request fails. The drive spends the seek and the reading in virtual time
// with the caller's interrupt flag as it was, so interrupts are served
// meanwhile. A raw request whose first sector is still in the read buffer
// gets the buffered sectors as they were read, and the drive reads only the
// rest, with a displacement of its own: where the two differ the transfer
// has a seam.
uint16_t ReadLong(Unit& u, DeviceRequest h) {
    uint8_t addressing = h.Addressing();
    uint32_t at = Linear(h.Transfer());
    uint16_t count = h.Count();
    uint32_t start = h.Start();
    uint8_t mode = h.ReadMode();
    if (!HasDisc(u)) return kNotReady;
    if (addressing == 1) {
        uint32_t frames = MsfToFrames(start >> 16 & 0xFF, start >> 8 & 0xFF, start & 0xFF);
        if ((start & 0xFF) > 74 || (start >> 8 & 0xFF) > 59 || frames < kLeadInFrames) return kSectorNotFound;
        start = frames - kLeadInFrames;
    } else if (addressing != 0) {
        return kGeneralFailure;
    }
    if (mode > 1) return kGeneralFailure;
    if (Playing(u)) return kNotReady;
    drive->readLongs++;
    size_t unit = (size_t)(&u - drive->units.data());
    if (unit != drive->lastReadUnit) recentChanges++;
    drive->lastReadUnit = unit;
    if (nowPlayingOn) NowPlayingRead(*u.disc);
    if (count == 0) return 0;
    bool raw = mode == 1;
    uint32_t bytes = raw ? kRawSectorBytes : kCookedSectorBytes;
    if (u.failing) {
        // Failed for good: nothing is read.
        drive->failedReads++;
        LeaveTransfer(u, at, 0, (uint64_t)count * bytes);
        PlayRunDiscRead(start, count, 0);
        return kReadFault;
    }
    uint32_t fromBuffer = 0;
    if (raw && u.bufferCount && start >= u.bufferFirst && start - u.bufferFirst < u.bufferCount)
        fromBuffer = std::min<uint32_t>(count, u.bufferCount - (start - u.bufferFirst));
    std::vector<uint8_t> kept;  // what this request transferred, for the buffer
    bool keep = raw && drive->bufferSectors > 0;
    for (uint32_t i = 0; i < fromBuffer; i++) {
        const uint8_t* data = u.buffer.data() + (size_t)(start - u.bufferFirst + i) * kRawSectorBytes;
        WriteMemory(at + i * bytes, data, bytes);
        if (keep) kept.insert(kept.end(), data, data + kRawSectorBytes);
    }
    drive->bufferedSectors += fromBuffer;
    int32_t shift = u.bufferShift;
    uint16_t result = 0;
    uint64_t read = (uint64_t)fromBuffer * bytes;  // the bytes transferred from the start on
    if (fromBuffer < count) {
        Spend(SeekTime(u.head, start + fromBuffer));
        shift = 0;
        if (raw && drive->jitterBytes >= 4 && RandomUnit() < drive->jitterProbability) {
            long steps = drive->jitterBytes / 4;
            shift = (int32_t)((long)(NextRandom() % (uint64_t)(2 * steps + 1)) - steps) * 4;
        }
        if (shift) drive->displacedReads++;
        if (fromBuffer && shift != u.bufferShift) drive->bufferSeams++;
        RawReader reader(*u.disc, u.recent);
        // A displaced read takes from the sector before or after each one.
        reader.Prefetch((int64_t)start + fromBuffer - (shift < 0 ? 1 : 0),
                        std::min<uint32_t>(count - fromBuffer + (shift ? 1 : 0), 64));
        for (uint32_t i = fromBuffer; i < count; i++) {
            uint32_t s = start + i;
            const DiscTrack* track = u.disc->TrackAt(s);
            uint16_t fault = !track ? kSectorNotFound
                           : drive->bad.count(s) ? kCrcError
                           : s >= u.disc->LeadOut() - std::min(drive->tailBad, u.disc->LeadOut()) ? kSectorNotFound
                           : !raw && track->mode == TrackMode::Audio ? kReadFault : 0;
            if (fault) {
                drive->failedReads++;
                u.head = s;
                result = fault;
                break;
            }
            Spend(SectorTime());
            const uint8_t* sector = reader.Read(s, raw ? shift : 0);
            // Cooked reads give the user data of a data sector: after the sync
            // and header in mode 1, after the subheader too in mode 2.
            const uint8_t* data = raw ? sector : sector + (track->mode == TrackMode::Mode2 ? 24 : 16);
            uint32_t held = drive->partialFails ? u.disc->HeldBytes(s) : kRawSectorBytes;
            if (held < kRawSectorBytes) {
                // The image ends inside this sector, which the table counts
                // whole: the bytes it holds are transferred, and the read
                // fails (DOSBox, DOSBox-X).
                uint32_t front = (uint32_t)(data - sector);
                uint32_t n = held > front ? std::min(held - front, bytes) : 0;
                WriteMemory(at + i * bytes, data, n);
                read += n;
                drive->failedReads++;
                u.head = s + 1;
                result = kReadFault;
                break;
            }
            WriteMemory(at + i * bytes, data, bytes);
            read += bytes;
            if (keep) kept.insert(kept.end(), sector, sector + kRawSectorBytes);
            drive->sectorsRead++;
            u.head = s + 1;
        }
    }
    // The buffer now holds the last sectors this request transferred; a
    // cooked read leaves nothing of use in it.
    if (!raw) {
        u.bufferCount = 0;
    } else if (keep) {
        uint32_t got = (uint32_t)(kept.size() / kRawSectorBytes);
        uint32_t n = std::min(got, drive->bufferSectors);
        u.buffer.assign(kept.end() - (long)n * kRawSectorBytes, kept.end());
        u.bufferFirst = start + got - n;
        u.bufferCount = n;
        u.bufferShift = shift;
    }
    if (result && drive->failSticks) u.failing = true;
    LeaveTransfer(u, at, read, (uint64_t)count * bytes);
    PlayRunDiscRead(start, count, shift);
    return result;
}

struct IoctlCode {
    uint8_t code;
    uint16_t length;  // the block's length the code needs
    bool needsDisc;
};
const IoctlCode kInputCodes[] = {
    {0, 5, false},   // address of the device header
    {4, 9, false},   // audio channel info
    {6, 5, false},   // device status
    {9, 2, true},    // media changed
    {10, 7, true},   // audio disk info
    {11, 7, true},   // audio track info
    {12, 11, true},  // audio Q-channel info
    {15, 11, false}, // audio status info
};

uint16_t IoctlInput(Unit& u, uint32_t block, uint16_t length) {
    uint8_t code = Read8(block);
    const IoctlCode* entry = nullptr;
    for (const IoctlCode& c : kInputCodes)
        if (c.code == code) entry = &c;
    if (!entry) return kUnknownCommand;
    if (length < entry->length) return kBadLength;
    if (entry->needsDisc && !HasDisc(u)) return kNotReady;
    uint8_t b[11] = {code};
    switch (code) {
        case 0: {
            uint16_t seg = DriverSeg(u);
            b[1] = (uint8_t)kHeaderOffset;
            b[2] = (uint8_t)(kHeaderOffset >> 8);
            b[3] = (uint8_t)seg;
            b[4] = (uint8_t)(seg >> 8);
            break;
        }
        case 4:
            memcpy(b + 1, u.channels, 8);
            break;
        case 6: {
            uint32_t p = kDeviceParameters | (HasDisc(u) ? 0 : kNoDisc);
            for (int i = 0; i < 4; i++) b[1 + i] = (uint8_t)(p >> (8 * i));
            break;
        }
        case 9:  // 1 not changed, FFh changed, 0 don't know
            if (u.changesLeft > 0) {
                b[1] = 0xFF;
                u.changesLeft--;
            } else if (u.unknownLeft != 0) {
                b[1] = 0;
                if (u.unknownLeft > 0) u.unknownLeft--;
            } else {
                b[1] = 1;
            }
            break;
        case 10:
            b[1] = (uint8_t)u.disc->Tracks().front().number;
            b[2] = (uint8_t)u.disc->Tracks().back().number;
            TocAddress(0, u.disc->LeadOut(), b + 3);
            break;
        case 11: {
            const DiscTrack* t = FindTrack(u, Read8(block + 1));
            if (!t) return kSectorNotFound;
            b[1] = (uint8_t)t->number;
            TocAddress(t->number, t->start, b + 2);
            b[6] = t->mode == TrackMode::Audio ? 0x00 : 0x40;
            break;
        }
        case 12: {
            uint32_t pos = Playing(u) ? PlayPosition(u) : std::min(u.head, u.disc->LeadOut() - 1);
            const DiscTrack* t = u.disc->TrackAt(pos);
            bool inPregap = pos < t->start;
            uint32_t relative = inPregap ? t->start - pos : pos - t->start;  // counts down in a pregap
            b[1] = (uint8_t)((t->mode == TrackMode::Audio ? 0x00 : 0x40) | 0x01);
            b[2] = Bcd(t->number);
            b[3] = Bcd(inPregap ? 0 : 1);
            Msf r = FramesToMsf(relative);
            b[4] = (uint8_t)r.minutes;
            b[5] = (uint8_t)r.seconds;
            b[6] = (uint8_t)r.frames;
            uint8_t abs[4];
            RedBook(pos, abs);
            b[8] = abs[2];
            b[9] = abs[1];
            b[10] = abs[0];
            break;
        }
        case 15: {
            Playing(u);
            b[1] = u.paused ? 1 : 0;
            if (u.playEnd > u.playStart) {
                RedBook(u.playStart, b + 3);
                RedBook(u.playEnd, b + 7);
            }
            break;
        }
    }
    for (uint16_t i = 0; i < entry->length; i++) Write8(block + i, b[i]);
    return 0;
}

uint16_t IoctlOutput(Unit& u, uint32_t block, uint16_t length) {
    if (Read8(block) != 3) return kUnknownCommand;  // audio channel control is the only one
    if (length < 9) return kBadLength;
    for (int i = 0; i < 8; i++) u.channels[i] = Read8(block + 1 + (uint32_t)i);
    return 0;
}

uint16_t StopAudio(Unit& u) {
    if (Playing(u)) {
        u.playing = false;
        u.paused = true;
        u.playStart = PlayPosition(u);  // where a resume would go on
    } else {
        u.paused = false;
    }
    return 0;
}

// SEEK: the head moves in the background; the request returns at once.
uint16_t Seek(Unit& u, DeviceRequest h) {
    if (!HasDisc(u)) return kNotReady;
    if (h.Addressing() != 0) return kGeneralFailure;
    uint32_t to = h.Start();
    if (to >= u.disc->LeadOut()) return kSectorNotFound;
    if (Playing(u)) return kNotReady;
    u.seekUntil = std::max(u.seekUntil, Now()) + SeekTime(u.head, to);
    u.head = to;
    return 0;
}

// Requests that need the disc itself (not only the driver's own records).
bool NeedsDrive(uint8_t command, uint8_t ioctlCode) {
    if (command == 128 || command == 131) return true;
    return command == 3 && (ioctlCode == 10 || ioctlCode == 11 || ioctlCode == 12);
}

void Serve(DeviceRequest h, size_t first, size_t units) {
    drive->requests++;
    Spend(kRequestCost);
    uint8_t subunit = h.Subunit();
    uint16_t status;
    if (subunit >= units) {
        status = kUnknownUnit;
    } else {
        Unit& u = drive->units[first + subunit];
        u.requests++;
        uint32_t block = Linear(h.Transfer());
        uint16_t length = h.Count();
        uint8_t command = h.Command();
        bool needsDrive = HasDisc(u) && NeedsDrive(command, command == 3 ? Read8(block) : 0);
        // The drive finishes a seek before it serves a request that needs
        // it; the driver answers the others at once, busy meanwhile.
        if (needsDrive && Now() < u.seekUntil) Spend(u.seekUntil - Now());
        if (needsDrive && u.swapUnseen) {
            // The first request after a disc change fails once.
            u.swapUnseen = false;
            u.bufferCount = 0;
            u.failing = false;  // a failure sticks to the disc it met
            status = kDiscChanged;
        } else {
            switch (command) {
                case 3: status = IoctlInput(u, block, length); break;
                case 12: status = IoctlOutput(u, block, length); break;
                case 13: case 14: status = 0; break;  // device open, close
                case 128: status = ReadLong(u, h); break;
                case 131: status = Seek(u, h); break;
                case 133: status = StopAudio(u); break;
                default: status = kUnknownCommand; break;
            }
        }
        if (Playing(u) || Now() < u.seekUntil) status |= kBusy;
    }
    h.SetStatus((uint16_t)(status | kDone));
}

// One driver's header and entries at seg:0000 serving units [first, first +
// units); drivers are chained in segment order.
template <size_t kIndex>
void InstallDriver(size_t first, size_t units, bool last) {
    static size_t firstUnit, unitCount;
    firstUnit = first;
    unitCount = units;
    uint16_t seg = (uint16_t)(kDeviceSeg + kIndex * kDriverSegs);
    uint32_t h = Linear(MakeFar(seg, kHeaderOffset));
    if (last)
        Write32(h, 0xFFFFFFFFu);  // the last device of its chain
    else
        Write32(h, (uint32_t)(seg + kDriverSegs) << 16);
    Write16(h + 4, kAttributes);
    Write16(h + 6, kStrategyOffset);
    Write16(h + 8, kInterruptOffset);
    char name[9];
    snprintf(name, sizeof name, "MSCD%03u ", (unsigned)(kIndex + 1));
    for (int i = 0; i < 8; i++) Write8(h + 10 + (uint32_t)i, (uint8_t)name[i]);
    Write16(h + 0x12, 0);
    Write8(h + 0x14, 0);  // MSCDEX fills in the first drive letter
    Write8(h + 0x15, (uint8_t)units);
    MapNative(MakeFar(seg, kStrategyOffset), [](Regs& r) { drive->pending[kIndex] = MakeFar(r.es, r.bx); },
              "CD-ROM driver strategy", Return::Retf);
    MapNative(MakeFar(seg, kInterruptOffset),
              [](Regs&) { Serve(DeviceRequest::At(drive->pending[kIndex]), firstUnit, unitCount); },
              "CD-ROM driver interrupt", Return::Retf);
}

template <size_t... kIndex>
void InstallDrivers(std::index_sequence<kIndex...>) {
    size_t n = drive->units.size();
    if (!drive->separateDrivers) {
        InstallDriver<0>(0, n, true);
        return;
    }
    ((kIndex < n ? InstallDriver<kIndex>(kIndex, 1, kIndex + 1 == n) : void()), ...);
}

void InstallHeader() { InstallDrivers(std::make_index_sequence<kMaxDrivers>()); }

void Install() {
    drive.reset(new DriveState());
    drive->sectorsPerSecond = SettingNumber("VPC_CD_SPEED", "4", 0.01, 100) * kSectorsPerSecond;
    drive->fullSeek = (Nanos)(SettingNumber("VPC_CD_SEEK", "100", 0, 10000) * kMilli);
    drive->rng = (uint64_t)SettingInt("VPC_SEED", 1, 0, 0x7FFFFFFFFFFFFFFFL) ^ 0xC0D15C0FFEEull;
    ReadJitter();
    ReadBadSectors();
    ReadTocFault();
    // VPC_CD_CHANGED: N (the first N media-changed queries answer "changed"),
    // unknown (every query answers "don't know"), unknown:N (the first N do),
    // or swap (the disc was changed: the first query answers "changed" and
    // the first request that needs the disc fails once with the disc-changed
    // error).
    std::string changedSetting = Setting("VPC_CD_CHANGED", "0");
    long changes = 0, unknown = 0;
    bool swap = changedSetting == "swap";
    auto count = [&](const std::string& v) {
        char* end = nullptr;
        long n = strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || n < 0 || n > 2147483647L)
            MachineError("VPC_CD_CHANGED: '" + changedSetting + "' is not N, unknown, unknown:N or swap");
        return n;
    };
    if (swap)
        changes = 1;
    else if (changedSetting == "unknown")
        unknown = -1;
    else if (changedSetting.compare(0, 8, "unknown:") == 0)
        unknown = count(changedSetting.substr(8));
    else
        changes = count(changedSetting);
    drive->tailBad = SettingCount("VPC_CD_TAIL_BAD", kMaxDiscFrames);
    drive->partialFails = SettingChoice("VPC_CD_PARTIAL_SECTOR", "pad", "fail");
    drive->failSticks = SettingChoice("VPC_CD_FAIL_STICKS", "0", "1");
    drive->staleTransfer = SettingChoice("VPC_CD_FAILED_TRANSFER", "keep", "stale");
    drive->bufferSectors = SettingCount("VPC_CD_BUFFER", 1024);
    std::string drivers = Setting("VPC_CD_DRIVERS", "one");
    if (drivers != "one" && drivers != "separate") MachineError("VPC_CD_DRIVERS: '" + drivers + "' is not one or separate");
    drive->separateDrivers = drivers == "separate";
    Nanos seeking = (Nanos)(SettingNumber("VPC_CD_SEEKING", "0", 0, 60000) * kMilli);
    std::string playSetting = Setting("VPC_CD_PLAYING", "0");
    if (playSetting != "0" && playSetting != "1") MachineError("VPC_CD_PLAYING: '" + playSetting + "' is not 0 or 1");
    bool playing = playSetting == "1";
    std::vector<uint8_t> letters = CdDriveNumbers();
    for (size_t i = 0; i < letters.size(); i++) {
        Unit u;
        u.drive = letters[i];
        std::string own = std::string("VPC_CD_") + (char)('A' + letters[i]);
        std::string source = Setting(own.c_str(), i == 0 ? Setting("VPC_CD", "demo").c_str() : "none");
        std::string error;
        u.disc = Disc::Open(source, error);
        if (!u.disc) MachineError(std::string("drive ") + (char)('A' + letters[i]) + ": " + error);
        for (const std::string& note : u.disc->Notes()) {
            fflush(stdout);
            fprintf(stderr, "vpc: drive %c: %s\n", 'A' + letters[i], note.c_str());
        }
        u.changesLeft = changes;
        u.unknownLeft = unknown;
        u.swapUnseen = swap && HasDisc(u);
        u.seekUntil = seeking ? Now() + seeking : 0;
        if (playing && HasDisc(u)) {
            for (const DiscTrack& t : u.disc->Tracks())
                if (t.mode == TrackMode::Audio) {
                    u.playing = true;
                    u.playStart = t.start;
                    u.playEnd = u.disc->LeadOut();
                    u.playBegan = Now();
                    break;
                }
        }
        drive->units.push_back(std::move(u));
    }
    InstallHeader();
    PlayRunSetDiscReader(DiscSectorsAt, DiscSectorsChanges);
}

void Shutdown() {
    ReportCounter("cd_requests", drive->requests);
    ReportCounter("cd_read_long_requests", drive->readLongs);
    ReportCounter("cd_sectors_read", drive->sectorsRead);
    ReportCounter("cd_displaced_reads", drive->displacedReads);
    ReportCounter("cd_failed_reads", drive->failedReads);
    ReportCounter("cd_buffered_sectors", drive->bufferedSectors);
    ReportCounter("cd_buffer_seams", drive->bufferSeams);
    std::string perDrive = "{";
    for (size_t i = 0; i < drive->units.size(); i++)
        perDrive += std::string(i ? ", " : "") + "\"" + (char)('A' + drive->units[i].drive) +
                    "\": " + std::to_string(drive->units[i].requests);
    ReportValue("cd_requests_per_drive", perDrive + "}");
    // The drive stays until the next machine: the play-run report still
    // reads the disc after this.
}

const bool registered = (RegisterDevice({"CD-ROM drive", Install, Shutdown}), true);

}  // namespace

const Disc* DiscInDrive(uint8_t number) {
    if (!drive) return nullptr;
    for (const Unit& u : drive->units)
        if (u.drive == number && HasDisc(u)) return u.disc.get();
    return nullptr;
}

const uint8_t* DiscSectorsAt(uint32_t sector, uint32_t count, std::vector<uint8_t>& out) {
    if (!drive || drive->units.empty() || count == 0) return nullptr;
    const Unit& u = drive->units[drive->lastReadUnit];
    if (!HasDisc(u) || (uint64_t)sector + count > u.disc->LeadOut()) return nullptr;
    const RecentSectors& recent = u.recent;
    uint32_t slot = sector % kRecentSectors;
    bool held = recent.Holds(sector, count);
    if (held && slot + count <= kRecentSectors) return recent.data.get() + (size_t)slot * kRawSectorBytes;
    out.resize((size_t)count * kRawSectorBytes);  // every byte is read into
    if (!held) {
        u.disc->ReadRawRange(sector, count, out.data());
        return out.data();
    }
    // Round the end of the slots: in two pieces.
    uint32_t head = kRecentSectors - slot;
    memcpy(out.data(), recent.data.get() + (size_t)slot * kRawSectorBytes, (size_t)head * kRawSectorBytes);
    memcpy(out.data() + (size_t)head * kRawSectorBytes, recent.data.get(), (size_t)(count - head) * kRawSectorBytes);
    return out.data();
}

uint64_t DiscSectorsChanges() { return recentChanges; }

}  // namespace vpc
