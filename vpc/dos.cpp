// DOS: the program's PSP and environment, the memory arena (INT 21h
// 48h/49h/4Ah over memory control blocks), console output, files mapped onto
// the host's file system, the date and time, vectors, exit, and the INT 2Fh
// multiplex dispatcher that resident programs hook into.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "hostfiles.h"
#include "idle.h"
#include "machine.h"

// Emulates DOS at the interrupt level: DosService and MultiplexService take the caller's
// registers, dispatch on AH and leave results in the same registers, with errors reported through
// Fail as a code in AX plus carry. Nearly all state sits in the one global dos, which DosInstall
// resets before it lays out the arena, environment, PSP and vectors, so handlers and files belong
// to one run. DosExec comes after DosInstall and turns the still free first block into the loaded
// program's. Arena and PSP live in emulated memory, where the program can see and change them,
// while open files are host FILE handles kept in a map.
extern char** environ;

namespace vpc {

namespace {

constexpr uint16_t kOwnerFree = 0x0000;
constexpr uint16_t kOwnerDos = 0x0008;
constexpr uint16_t kDefaultDta = 0x0080;  // PSP:0080

// Owns its host stream: CloseFileCall or DosShutdown closes it, and erasing the map entry alone
// would leak it.
struct OpenFile {
    FILE* f = nullptr;
    std::string path;
};

struct FindState {
    std::vector<std::string> matches;  // DOS names found
    std::vector<std::string> hostPaths;
    size_t next = 0;
};

// DosInstall assigns a fresh value to the whole struct, so whatever is added here starts each run
// from its initializer.
struct DosState {
    std::map<uint16_t, OpenFile> files;  // handle -> file
    FarPtr dta = {kDefaultDta, kPspSeg};
    FindState find;
    std::string programHostDir;
    std::string cDrive;
    uint64_t calls21 = 0;
    uint64_t calls2f = 0;
    bool (*multiplex[256])(Regs&) = {};  // by AH
    // The first memory control block: the free arena above the native
    // system's image, or the program's own block when DOS loaded it.
    uint16_t arena = kFirstFreeSeg;
};

DosState dos;

// The error codes DOS returns in AX with the carry flag set.
enum DosError : uint16_t {
    kInvalidFunction = 1,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kInsufficientMemory = 8,
    kInvalidMemoryBlock = 9,
    kNoMoreFiles = 18,
    kSeekError = 25,
    kSharingViolation = 32,
};

void Fail(Regs& r, DosError code) {
    r.ax = code;
    r.flags |= FlagCarry;
}
void Ok(Regs& r) { r.flags &= (uint16_t)~FlagCarry; }

// ---- memory arena ----

uint32_t Mcb(uint16_t seg) { return (uint32_t)seg << 4; }
// A control block is one paragraph in front of the memory it describes: at byte 0 'M' (more
// follow) or 'Z' (the last), at 1 the owner, at 3 the size in paragraphs without the control block
// itself. The program's segment is therefore seg + 1, and the next control block lies at seg +
// size + 1.
char McbType(uint16_t seg) { return (char)Read8(Mcb(seg)); }
uint16_t McbOwner(uint16_t seg) { return Read16(Mcb(seg) + 1); }
uint16_t McbSize(uint16_t seg) { return Read16(Mcb(seg) + 3); }
void SetMcb(uint16_t seg, char type, uint16_t owner, uint16_t size) {
    Write8(Mcb(seg), (uint8_t)type);
    Write16(Mcb(seg) + 1, owner);
    Write16(Mcb(seg) + 3, size);
}

// After a merge the walk stays on the same block, so a run of several free blocks collapses into
// one. The swallowed control block becomes usable memory: free blocks of 10h and 20h paragraphs
// make one of 31h. The type comes from the second block, so that 'Z' still ends the chain.
void MergeFree() {
    for (uint16_t seg = dos.arena; McbType(seg) == 'M';) {
        uint16_t next = (uint16_t)(seg + McbSize(seg) + 1);
        if (McbOwner(seg) == kOwnerFree && McbOwner(next) == kOwnerFree) {
            SetMcb(seg, McbType(next), kOwnerFree, (uint16_t)(McbSize(seg) + McbSize(next) + 1));
        } else {
            seg = next;
        }
    }
}

// The free memory from the MCB at first to the top of conventional memory,
// of which VPC_MEMORY leaves the program only so much.
void InitArena(uint16_t first) {
    uint32_t total = kTopOfMemorySeg - first - 1;  // paragraphs after the first MCB
    // The default rounds down to whole kilobytes. With 1000 paragraphs, 1000 / 64 gives 15 KB or
    // 960 paragraphs, and the 39 left after another control block go to the DOS-owned block below.
    long kb = SettingInt("VPC_MEMORY", (long)(total / 64), 1, 640);
    uint32_t freeParas = (uint32_t)kb * 64;
    // A second block needs a paragraph for its control block and at least one of content; with
    // less than that left over, a single last block takes everything.
    if (freeParas + 1 >= total) {
        SetMcb(first, 'Z', kOwnerFree, (uint16_t)total);
        return;
    }
    // The rest of conventional memory belongs to resident software above us.
    SetMcb(first, 'M', kOwnerFree, (uint16_t)freeParas);
    uint16_t rest = (uint16_t)(first + freeParas + 1);
    // The sizes and the second control block must add up to total, so that the chain ends exactly
    // at the top of conventional memory.
    SetMcb(rest, 'Z', kOwnerDos, (uint16_t)(total - freeParas - 1));
}

void Allocate(Regs& r) {
    uint16_t want = r.bx;
    uint16_t largest = 0;
    for (uint16_t seg = dos.arena;; seg = (uint16_t)(seg + McbSize(seg) + 1)) {
        if (McbOwner(seg) == kOwnerFree) {
            uint16_t size = McbSize(seg);
            if (size >= want) {
                if (size > want) {
                    uint16_t rest = (uint16_t)(seg + want + 1);
                    SetMcb(rest, McbType(seg), kOwnerFree, (uint16_t)(size - want - 1));
                    SetMcb(seg, 'M', kPspSeg, want);
                } else {
                    SetMcb(seg, McbType(seg), kPspSeg, want);
                }
                r.ax = (uint16_t)(seg + 1);
                return Ok(r);
            }
            if (size > largest) largest = size;
        }
        if (McbType(seg) != 'M') break;
    }
    r.bx = largest;
    Fail(r, kInsufficientMemory);
}

// Walks the chain instead of trusting the paragraph before seg, so an address inside a block is
// refused. A free block is refused too, which makes a second release of the same block fail with
// error 9.
bool ValidBlock(uint16_t seg) {
    for (uint16_t s = dos.arena;; s = (uint16_t)(s + McbSize(s) + 1)) {
        if ((uint16_t)(s + 1) == seg) return McbOwner(s) != kOwnerFree;
        if (McbType(s) != 'M') return false;
    }
}

void Release(Regs& r) {
    uint16_t seg = r.es;
    if (!ValidBlock(seg)) return Fail(r, kInvalidMemoryBlock);
    SetMcb((uint16_t)(seg - 1), McbType((uint16_t)(seg - 1)), kOwnerFree, McbSize((uint16_t)(seg - 1)));
    MergeFree();
    Ok(r);
}

void Resize(Regs& r) {
    uint16_t seg = r.es;
    if (!ValidBlock(seg)) return Fail(r, kInvalidMemoryBlock);
    uint16_t m = (uint16_t)(seg - 1);
    uint16_t size = McbSize(m);
    uint16_t want = r.bx;
    if (want <= size) {
        if (want < size) {
            uint16_t rest = (uint16_t)(m + want + 1);
            SetMcb(rest, McbType(m), kOwnerFree, (uint16_t)(size - want - 1));
            SetMcb(m, 'M', McbOwner(m), want);
            MergeFree();
        }
        return Ok(r);
    }
    uint16_t next = (uint16_t)(m + size + 1);
    uint32_t avail = size;
    if (McbType(m) == 'M' && McbOwner(next) == kOwnerFree) avail += McbSize(next) + 1u;
    if (avail < want) {
        r.bx = (uint16_t)avail;
        return Fail(r, kInsufficientMemory);
    }
    char nextType = McbType(next);
    uint16_t nextSize = McbSize(next);
    if (avail == want) {
        SetMcb(m, nextType, McbOwner(m), want);
    } else {
        SetMcb(m, 'M', McbOwner(m), want);
        SetMcb((uint16_t)(m + want + 1), nextType, kOwnerFree, (uint16_t)(size + nextSize - want));
    }
    Ok(r);
}

// ---- paths ----

std::string ReadAsciz(uint16_t seg, uint16_t off) {
    // The offset wraps within the segment, as a 16-bit pointer does, and the length is capped so
    // that a missing terminator cannot run on.
    std::string s;
    for (int i = 0; i < 260; i++) {
        char c = (char)Read8(((uint32_t)seg << 4) + (uint16_t)(off + i));
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

std::string LowerCase(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
    return s;
}

// Finds a host entry in dir whose name equals name, ignoring case.
bool FindEntry(const std::string& dir, const std::string& name, std::string& found) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    bool ok = false;
    // Only ASCII letters are folded. If the host has several names that differ in case alone, the
    // first one readdir returns wins.
    std::string want = LowerCase(name);
    while (struct dirent* e = readdir(d)) {
        if (LowerCase(e->d_name) == want) {
            found = e->d_name;
            ok = true;
            break;
        }
    }
    closedir(d);
    return ok;
}

// Maps a DOS path onto the host: C: is the host's current directory (or
// VPC_DRIVE_C), P: the directory of the program. Returns false for drives
// that have no host directory behind them.
bool HostPath(const std::string& dosPath, std::string& host) {
    std::string p = dosPath;
    std::string root;
    if (p.size() >= 2 && p[1] == ':') {
        // Clearing bit 5 makes the letter upper case: 'c' (63h) becomes 'C' (43h).
        char drive = (char)(p[0] & ~0x20);
        if (drive == 'C')
            root = dos.cDrive;
        else if (drive == 'P')
            root = dos.programHostDir;
        else
            return false;
        p = p.substr(2);
    } else {
        root = dos.cDrive;
    }
    for (auto& c : p)
        if (c == '\\') c = '/';
    // No current directory is kept, so relative and absolute paths both start at the drive's root.
    // Each part is looked up in the directory found so far, which is why the host's own spelling
    // has to go into cur before the next part.
    std::string cur = root;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string::npos) slash = p.size();
        std::string part = p.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") {
            if (slash == p.size()) break;
            continue;
        }
        std::string found;
        if (part == "..") {
            found = "..";
        } else if (!FindEntry(cur, part, found)) {
            found = part;  // does not exist (yet); keep the name as given
        }
        cur = cur + "/" + found;
        if (slash == p.size()) break;
    }
    host = cur;
    return true;
}

// A name as the user finds the file: with its drive (the current directory
// is the root of C:).
std::string FullName(const std::string& name) {
    if (name.size() >= 2 && name[1] == ':') return name;
    return !name.empty() && name[0] == '\\' ? "C:" + name : "C:\\" + name;
}

// Files that another program holds open exclusively (VPC_LOCKED, a list of
// DOS names separated by ";"): they exist but DOS refuses to open them.
bool Locked(const std::string& host) {
    // Both sides go through HostPath before they are compared, so "C:\X.DAT" and "x.dat" in the
    // list lock the same host file.
    std::string list = Setting("VPC_LOCKED", "");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t semi = list.find(';', pos);
        if (semi == std::string::npos) semi = list.size();
        std::string locked;
        if (HostPath(list.substr(pos, semi - pos), locked) && LowerCase(locked) == LowerCase(host)) return true;
        pos = semi + 1;
    }
    return false;
}

void OpenFileCall(Regs& r) {
    std::string name = ReadAsciz(r.ds, r.dx);
    std::string host;
    if (!HostPath(name, host)) return Fail(r, kPathNotFound);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return Fail(r, kFileNotFound);
    if (S_ISDIR(st.st_mode)) return Fail(r, kAccessDenied);
    // A named pipe, a socket or a device on the host is no file on the DOS
    // drive (opening one could block the machine for ever), nor is a file
    // larger than DOS holds.
    if (!DosShows(FullName(name), st)) return Fail(r, kFileNotFound);
    if ((LowByte(r.ax) & 7) != 0) return Fail(r, kAccessDenied);  // the file system is read-only for the program
    if (Locked(host)) return Fail(r, kSharingViolation);           // another program holds it
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never waits, even if it changed meanwhile
    if (fd < 0) return Fail(r, kAccessDenied);
    if (fstat(fd, &st) != 0 || !DosShows(FullName(name), st)) {
        close(fd);
        return Fail(r, kFileNotFound);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return Fail(r, kAccessDenied);
    }
    NoteInputFile(host, "the program's file " + name);
    uint16_t handle = 5;
    while (dos.files.count(handle)) handle++;
    if (handle >= 20) {
        fclose(f);
        return Fail(r, kTooManyOpenFiles);
    }
    dos.files[handle] = OpenFile{f, host};
    r.ax = handle;
    Ok(r);
}

void CloseFileCall(Regs& r) {
    auto it = dos.files.find(r.bx);
    if (it == dos.files.end()) return Fail(r, kInvalidHandle);
    fclose(it->second.f);
    dos.files.erase(it);
    Ok(r);
}

void ReadFileCall(Regs& r) {
    auto it = dos.files.find(r.bx);
    if (it == dos.files.end()) return Fail(r, kInvalidHandle);
    std::vector<uint8_t> buf(r.cx);
    size_t n = fread(buf.data(), 1, buf.size(), it->second.f);
    uint32_t dest = ((uint32_t)r.ds << 4) + r.dx;
    for (size_t i = 0; i < n; i++) Write8(dest + (uint32_t)i, buf[i]);
    Spend(costs.movePerKb * (n / 1024 + 1) * 4);  // a disk read is slower than a memory move
    r.ax = (uint16_t)n;
    Ok(r);
}

void SeekFileCall(Regs& r) {
    auto it = dos.files.find(r.bx);
    if (it == dos.files.end()) return Fail(r, kInvalidHandle);
    long offset = (long)(((uint32_t)r.cx << 16) | r.dx);
    int whence = LowByte(r.ax) == 0 ? SEEK_SET : LowByte(r.ax) == 1 ? SEEK_CUR : SEEK_END;
    if (LowByte(r.ax) > 2) return Fail(r, kInvalidFunction);
    if (whence != SEEK_SET) offset = (long)(int32_t)(((uint32_t)r.cx << 16) | r.dx);
    if (fseek(it->second.f, offset, whence) != 0) return Fail(r, kSeekError);
    long pos = ftell(it->second.f);
    r.ax = (uint16_t)pos;
    r.dx = (uint16_t)((uint32_t)pos >> 16);
    Ok(r);
}

void WriteFileCall(Regs& r) {
    std::vector<char> buf(r.cx);
    uint32_t src = ((uint32_t)r.ds << 4) + r.dx;
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (char)Read8(src + (uint32_t)i);
    if (r.bx == 1 || r.bx == 2) {
        ConsoleFromDos(buf.data(), buf.size());
        r.ax = r.cx;
        return Ok(r);
    }
    Fail(r, kAccessDenied);
}

// Find first/next: only exact names (no wildcards are used by the program).
void FillDta(const std::string& name, const std::string& host) {
    struct stat st;
    stat(host.c_str(), &st);
    uint32_t dta = Linear(dos.dta);
    // Clears the 43 bytes of a find record. The name at 1Eh takes at most 12 characters, so the
    // byte at 2Ah stays zero and terminates it; the time and date fields stay zero too.
    for (int i = 0; i < 43; i++) Write8(dta + i, 0);
    Write8(dta + 0x15, S_ISDIR(st.st_mode) ? 0x10 : 0x20);
    Write32(dta + 0x1A, (uint32_t)st.st_size);
    std::string base = name.substr(name.find_last_of("\\:/") == std::string::npos ? 0 : name.find_last_of("\\:/") + 1);
    for (size_t i = 0; i < base.size() && i < 12; i++) {
        char c = base[i];
        if (c >= 'a' && c <= 'z') c = (char)(c - 32);
        Write8(dta + 0x1E + (uint32_t)i, (uint8_t)c);
    }
}

void FindFirstCall(Regs& r) {
    std::string name = ReadAsciz(r.ds, r.dx);
    uint16_t attrs = r.cx;
    dos.find = FindState();
    std::string host;
    struct stat st;
    if (name.find_first_of("*?") != std::string::npos || !HostPath(name, host) || stat(host.c_str(), &st) != 0)
        return Fail(r, kFileNotFound);
    if (S_ISDIR(st.st_mode) && !(attrs & 0x10)) return Fail(r, kFileNotFound);
    // A pipe or a device is not found.
    if (!S_ISDIR(st.st_mode) && !DosShows(FullName(name), st)) return Fail(r, kFileNotFound);
    FillDta(name, host);
    Ok(r);
}

// ---- environment ----

std::string DosPathList(const std::string& hostPath) {
    std::string dosPath = Setting("VPC_PATH", "");
    if (!dosPath.empty()) return dosPath;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return "";
    std::string base = cwd;
    std::string out;
    size_t pos = 0;
    while (pos <= hostPath.size()) {
        size_t colon = hostPath.find(':', pos);
        if (colon == std::string::npos) colon = hostPath.size();
        std::string entry = hostPath.substr(pos, colon - pos);
        pos = colon + 1;
        // An entry counts only if the match with the current directory ends at a path boundary.
        // With /work/dos as base, /work/dos/bin becomes C:\bin and /work/dos itself C:\, while
        // /work/dos2 is dropped.
        if (entry.compare(0, base.size(), base) == 0 && (entry.size() == base.size() || entry[base.size()] == '/')) {
            std::string rest = entry.substr(base.size());
            for (auto& c : rest)
                if (c == '/') c = '\\';
            if (!out.empty()) out += ";";
            out += "C:" + (rest.empty() ? std::string("\\") : rest);
        }
    }
    return out;
}

// The program installed on drive P:, and the files it reads by name, which
// DOS finds in the current directory (C:), the directories of PATH or the
// program's own (P:).
const char kProgramPath[] = "P:\\VESSIKO.EXE";
const char* const kProgramFiles[] = {"VESKO.CFG", "SOUNDRV.COM", "DIG.INI"};

// The host's variables with upper-case names (the machine's own VPC_
// settings left out, PATH as DOS paths), and BLASTER as VPC_BLASTER says:
// its value, "none" for none, and without it the machine's own card.
void BuildEnvironment() {
    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) {
        std::string v = *e;
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = v.substr(0, eq);
        if (name.compare(0, 4, "VPC_") == 0) continue;  // the machine's own settings
        // The host's BLASTER describes the host's card (for an emulator run
        // from the same shell), not this machine's: VPC_BLASTER sets it.
        if (name == "BLASTER") continue;
        bool upper = true;
        for (char c : name)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) upper = false;
        if (!upper) continue;
        if (name == "PATH") v = "PATH=" + DosPathList(v.substr(eq + 1));
        vars.push_back(v);
    }
    std::string blaster = Setting("VPC_BLASTER", "A220 I5 D1 H5 T6");
    if (blaster != "none") vars.push_back("BLASTER=" + blaster);
    uint32_t at = (uint32_t)kEnvSeg << 4;
    uint32_t limit = at + kEnvBytes - 64;
    for (auto& v : vars) {
        if (at + v.size() + 1 >= limit) break;
        for (char c : v) Write8(at++, (uint8_t)c);
        Write8(at++, 0);
    }
    Write8(at++, 0);
    Write16(at, 1);
    at += 2;
    for (const char* c = kProgramPath; *c; c++) Write8(at++, (uint8_t)*c);
    Write8(at, 0);
}

void BuildPsp(const std::string& tail) {
    uint32_t psp = (uint32_t)kPspSeg << 4;
    // Stored low byte first this is CD 20, an INT 20h, so a jump or near return to offset 0 of the
    // PSP ends the program.
    Write16(psp, 0x20CD);
    Write16(psp + 2, kTopOfMemorySeg);
    Write16(psp + 0x16, kPspSeg);  // its own parent: the first program
    // The job file table: standard input, output and error on the console.
    const uint8_t handles[20] = {1, 1, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 20; i++) Write8(psp + 0x18 + (uint32_t)i, handles[i]);
    Write16(psp + 0x2C, kEnvSeg);
    Write16(psp + 0x32, 20);
    // The far pointer to the job file table, offset here and segment at 36h, leads back to the 20
    // bytes at 18h in this same PSP.
    Write16(psp + 0x34, 0x18);
    Write16(psp + 0x36, kPspSeg);
    Write8(psp + 0x50, 0xCD);  // INT 21h, RETF: the far call entry into DOS
    Write8(psp + 0x51, 0x21);
    Write8(psp + 0x52, 0xCB);
    // With 126 characters the carriage return lands on FFh, the last byte of the PSP. The length
    // byte at 80h does not count it.
    std::string t = tail.substr(0, 126);
    Write8(psp + 0x80, (uint8_t)t.size());
    for (size_t i = 0; i < t.size(); i++) Write8(psp + 0x81 + (uint32_t)i, (uint8_t)t[i]);
    Write8(psp + 0x81 + (uint32_t)t.size(), 0x0D);
}

void DosService(Regs& r) {
    dos.calls21++;
    uint16_t callerSs = StackSegment();
    SetStackSegment(kDosStackSeg);
    Spend(costs.interrupt);
    uint8_t ah = HighByte(r.ax);
    switch (ah) {
        case 0x02: {
            char c = (char)LowByte(r.dx);
            ConsoleFromDos(&c, 1);
            r.ax = MakeWord(ah, (uint8_t)c);
            break;
        }
        case 0x09: {
            uint32_t at = ((uint32_t)r.ds << 4) + r.dx;
            std::string s;
            for (int i = 0; i < 65536; i++) {
                char c = (char)Read8(at + (uint32_t)i);
                if (c == '$') break;
                s.push_back(c);
            }
            ConsoleFromDos(s.data(), s.size());
            r.ax = MakeWord(ah, '$');
            break;
        }
        case 0x1A:
            dos.dta = MakeFar(r.ds, r.dx);
            break;
        case 0x2F:
            r.es = dos.dta.seg;
            r.bx = dos.dta.off;
            break;
        case 0x25:
            Write16(LowByte(r.ax) * 4u, r.dx);
            Write16(LowByte(r.ax) * 4u + 2, r.ds);
            break;
        case 0x35:
            r.bx = Read16(LowByte(r.ax) * 4u);
            r.es = Read16(LowByte(r.ax) * 4u + 2);
            break;
        case 0x2A: {
            ClockDate d = DosDate();
            r.cx = (uint16_t)d.year;
            r.dx = MakeWord((uint8_t)d.month, (uint8_t)d.day);
            r.ax = MakeWord(ah, (uint8_t)d.weekday);
            break;
        }
        case 0x2B:
            r.ax = MakeWord(ah, SetDosDate(r.cx, HighByte(r.dx), LowByte(r.dx)) ? 0 : 0xFF);
            break;
        case 0x2C: {
            ClockTime t = DosTime();
            r.cx = MakeWord((uint8_t)t.hour, (uint8_t)t.minute);
            r.dx = MakeWord((uint8_t)t.second, (uint8_t)t.hundredths);
            break;
        }
        case 0x2D:
            r.ax = MakeWord(ah, SetDosTime(HighByte(r.cx), LowByte(r.cx), HighByte(r.dx), LowByte(r.dx)) ? 0 : 0xFF);
            break;
        case 0x30:
            r.ax = 0x0005;  // DOS 5.0
            r.bx = 0;
            r.cx = 0;
            break;
        case 0x3D:
            OpenFileCall(r);
            break;
        case 0x3E:
            CloseFileCall(r);
            break;
        case 0x3F:
            ReadFileCall(r);
            break;
        case 0x40:
            WriteFileCall(r);
            break;
        case 0x42:
            SeekFileCall(r);
            break;
        case 0x4E:
            FindFirstCall(r);
            break;
        case 0x4F:
            Fail(r, kNoMoreFiles);  // exact names only: no further matches
            break;
        case 0x48:
            Allocate(r);
            break;
        case 0x49:
            Release(r);
            break;
        case 0x4A:
            Resize(r);
            break;
        case 0x4C:
            SetStackSegment(callerSs);
            ProgramExit(LowByte(r.ax));
        case 0x51:
        case 0x62:
            r.bx = kPspSeg;
            break;
        case 0x19:
            r.ax = MakeWord(ah, 2);  // C:
            break;
        default:
            Fail(r, kInvalidFunction);
            break;
    }
    SetStackSegment(callerSs);
}

void MultiplexService(Regs& r) {
    dos.calls2f++;
    uint16_t callerSs = StackSegment();
    SetStackSegment(kDosStackSeg);
    Spend(costs.interrupt);
    // The handler's return value is not used; its answer is in the registers. With no handler they
    // stay as they were, so an installation check with AL = 0 gets 0 back, meaning not installed.
    if (auto handler = dos.multiplex[HighByte(r.ax)]) handler(r);
    SetStackSegment(callerSs);
}

}  // namespace

// DosInstall clears the table, so registration has to come after it. A second handler for the same
// AH replaces the first.
void RegisterMultiplex(uint8_t ah, bool (*handler)(Regs& r)) { dos.multiplex[ah] = handler; }

bool DosHostPath(const std::string& dosPath, std::string& host) { return HostPath(dosPath, host); }

bool DosEnvironmentValue(const std::string& name, std::string& value) {
    const uint32_t start = (uint32_t)kEnvSeg << 4, end = start + kEnvBytes;
    const std::string prefix = name + "=";
    for (uint32_t at = start; at < end && Read8(at);) {
        std::string var;
        while (at < end && Read8(at)) var.push_back((char)Read8(at++));
        at++;
        if (var.compare(0, prefix.size(), prefix) != 0) continue;
        value = var.substr(prefix.size());
        return true;
    }
    value.clear();
    return false;
}

std::vector<DosProgramFile> DosProgramFiles() {
    std::vector<std::string> dirs = {"C:\\", "P:\\"};
    std::string path;
    DosEnvironmentValue("PATH", path);
    for (size_t pos = 0; pos <= path.size();) {
        size_t semi = path.find(';', pos);
        if (semi == std::string::npos) semi = path.size();
        std::string dir = path.substr(pos, semi - pos);
        if (!dir.empty()) dirs.push_back(dir.back() == '\\' ? dir : dir + "\\");
        pos = semi + 1;
    }
    std::vector<DosProgramFile> files;
    for (const char* name : kProgramFiles)
        for (const std::string& dir : dirs) {
            DosProgramFile f;
            f.dosPath = dir + name;
            if (HostPath(f.dosPath, f.hostPath)) files.push_back(f);
        }
    return files;
}

void DosInstall(const std::string& commandTail) {
    dos = DosState();
    CountInIdlePasses(&dos.calls2f);
    char cwd[4096];
    dos.cDrive = Setting("VPC_DRIVE_C", getcwd(cwd, sizeof cwd) ? cwd : ".");
    dos.programHostDir = Setting("VPC_PROGRAM_DIR", dos.cDrive.c_str());
    // A program that DOS loads itself (VPC_PROGRAM) gets its block at the PSP
    // from EXEC; the native system's image sits below a fixed arena.
    dos.arena = Setting("VPC_PROGRAM", "").empty() ? kFirstFreeSeg : (uint16_t)(kPspSeg - 1);
    InitArena(dos.arena);
    BuildEnvironment();
    BuildPsp(commandTail);
    NativeVector(0x21, DosService, "DOS");
    NativeVector(0x2F, MultiplexService, "DOS multiplex");
    NativeVector(0x20, [](Regs&) { ProgramExit(0); }, "DOS terminate");
    // Vectors nobody claims point at an IRET, as under DOS.
    FarPtr iret = AllocNativeAddress();
    MapNative(iret, [](Regs&) {}, "IRET");
    for (int v = 0; v < 256; v++)
        if (Read32(v * 4u) == 0) {
            Write16(v * 4u, iret.off);
            Write16(v * 4u + 2, iret.seg);
        }
}

bool DosExec(const std::string& hostPath, ProgramImage& image, std::string& error) {
    // The program is a file on a DOS drive, of which EXEC reads the header,
    // the relocation table and the load image the header gives: never more
    // than the header's 16-bit fields reach (about 32 MB), however long the
    // file is.
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a pipe's open never waits
    if (fd < 0) {
        error = "cannot open the program " + hostPath + " (" + strerror(errno) + ")";
        return false;
    }
    auto fail = [&](const std::string& why) {
        close(fd);
        error = why;
        return false;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return fail("cannot open the program " + hostPath + " (" + strerror(errno) + ")");
    std::string unfit = UnfitForDos(st);
    if (!unfit.empty()) return fail("cannot run the program " + hostPath + ": " + unfit);
    uint64_t fileSize = (uint64_t)st.st_size;
    std::vector<uint8_t> file;
    auto readFile = [&](size_t want) {
        size_t at = file.size();
        file.resize(want);
        while (at < want) {
            ssize_t n = pread(fd, file.data() + at, want - at, (off_t)at);
            if (n <= 0) {
                if (n == 0) errno = EIO;  // shorter now than it was
                return false;
            }
            at += (size_t)n;
        }
        return true;
    };
    if (fileSize >= 28 && !readFile(28)) return fail("cannot read the program " + hostPath + " (" + strerror(errno) + ")");
    auto word = [&](size_t at) { return (uint16_t)(file[at] | (file[at + 1] << 8)); };
    if (file.size() < 28 || (word(0) != 0x5A4D && word(0) != 0x4D5A))
        return fail("the program " + hostPath + " is not an MZ .EXE file");
    uint32_t pages = word(4), last = word(2);
    uint32_t size = pages * 512u - (last ? 512u - last : 0);
    uint32_t imageStart = word(8) * 16u;
    if (size > fileSize || imageStart > size) return fail("the program " + hostPath + " is shorter than its header says");
    if (imageStart == size) return fail("the program " + hostPath + " holds no code after its header");
    uint16_t count = word(6), table = word(24);
    uint32_t tableEnd = (uint32_t)table + count * 4u;
    if (tableEnd > fileSize) return fail("the relocation table of " + hostPath + " is outside the file");
    if (!readFile(size > tableEnd ? size : tableEnd))
        return fail("cannot read the program " + hostPath + " (" + strerror(errno) + ")");
    close(fd);
    uint32_t imageSize = size - imageStart;
    // The block at the PSP: the PSP, the image and the memory the header
    // asks for, as much of it as the arena holds (at least the minimum).
    uint16_t first = dos.arena;
    uint32_t room = McbSize(first);
    uint32_t base = 0x10u + (imageSize + 15) / 16;
    uint32_t need = base + word(10), want = base + word(12);
    if (McbOwner(first) != kOwnerFree || need > room) {
        error = "not enough memory to load the program " + hostPath;
        return false;
    }
    uint32_t paras = want < room ? want : room;
    char kind = McbType(first);
    uint32_t after = room - paras;
    if (after > 0) {
        // The arena goes on above the program; VPC_MEMORY applies to that.
        SetMcb(first, 'M', kPspSeg, (uint16_t)paras);
        uint16_t rest = (uint16_t)(first + 1 + paras);
        if (kind == 'Z' && after > 1)
            InitArena(rest);
        else
            SetMcb(rest, kind, kOwnerFree, (uint16_t)(after - 1));
    } else {
        SetMcb(first, kind, kPspSeg, (uint16_t)paras);
    }
    Write16(((uint32_t)kPspSeg << 4) + 2, (uint16_t)(kPspSeg + paras));  // the end of the program's memory
    uint16_t loadSeg = (uint16_t)(kPspSeg + 0x10);
    uint32_t at = (uint32_t)loadSeg << 4;
    memcpy(Memory() + at, file.data() + imageStart, imageSize);
    NoteMemoryWrite(at, imageSize);
    for (uint16_t i = 0; i < count; i++) {
        uint32_t fix = ((uint32_t)(loadSeg + word(table + 4u * i + 2)) << 4) + word(table + 4u * i);
        Write16(fix, (uint16_t)(Read16(fix) + loadSeg));
    }
    image.ss = (uint16_t)(loadSeg + word(14));
    image.sp = word(16);
    image.cs = (uint16_t)(loadSeg + word(22));
    image.ip = word(20);
    image.psp = kPspSeg;
    image.first = (uint32_t)kPspSeg << 4;
    image.end = ((uint32_t)kPspSeg + paras) << 4;
    return true;
}

void DosShutdown() {
    // Closes whatever the program left open at its exit.
    for (auto& f : dos.files) fclose(f.second.f);
    dos.files.clear();
    ReportCounter("dos_calls", dos.calls21);
    ReportCounter("multiplex_calls", dos.calls2f);
}

}  // namespace vpc
