/*
 * Wraps DOS services by filling a Regs record and issuing INT 21h. Names, output and text-file
 * blocks pass through one shared transfer buffer, so its contents last only until the next call
 * that uses it. A TextFile keeps its own copy of each block, from which lines are built byte by
 * byte. The environment and the command tail are read in place, found through the PSP.
 */
#include "dosapi.h"

namespace {

// DOS reports failure in the carry flag; r then holds an error code in AX instead of a result.
bool DosCall(Regs& r) {
    Interrupt(0x21, r);
    return (r.flags & FlagCarry) == 0;
}

// Copies an ASCIZ form of the text into the transfer buffer for DOS.
FarPtr AsciizName(const Text& name) {
    FarPtr buf = TransferBuffer();
    CopyToFar(buf, name.ch, name.len);
    PokeB(FarAdd(buf, name.len), 0);
    return buf;
}

FarPtr EnvironmentBlock() {
    Regs r = {};
    r.ax = 0x6200;
    Interrupt(0x21, r);
    // Function 62h returns the PSP segment in BX; the word at offset 2Ch there is the
    // environment's segment.
    return MakeFar(PeekW(MakeFar(r.bx, 0x2C)), 0);
}

}  // namespace

uint16_t ProgramStackSegment;

void WriteBytes(const char* s, uint16_t count) {
    FarPtr buf = TransferBuffer();
    while (count) {
        // The transfer buffer limits each pass: 2500 bytes go out as 1024, 1024 and 452.
        uint16_t n = count < TransferBufferSize ? count : TransferBufferSize;
        CopyToFar(buf, s, n);
        Regs r = {};
        r.ax = 0x4000;
        r.bx = 1;
        r.cx = n;
        r.ds = buf.seg;
        r.dx = buf.off;
        Interrupt(0x21, r);
        s += n;
        count = (uint16_t)(count - n);
    }
}

void WriteChars(const char* s) { WriteBytes(s, CStrLength(s)); }
void WriteText(const Text& t) { WriteBytes(t.ch, t.len); }
void WriteLn() { WriteBytes("\r\n", 2); }
void WriteLine(const char* s) {
    WriteChars(s);
    WriteLn();
}
void WriteDecimal(int32_t value, uint8_t width) {
    Text t;
    t.len = 0;
    AppendDecimal(t, value, width);
    WriteText(t);
}

bool GetEnv(const char* name, Text& value) {
    value.len = 0;
    FarPtr env = EnvironmentBlock();
    uint16_t nameLen = CStrLength(name);
    uint16_t at = 0;
    // An empty string ends the block, so a zero where a name should start stops the search; the
    // 8000h bound stops it if that zero is never met.
    while (at < 0x8000 && PeekB(FarAdd(env, at)) != 0) {
        bool match = true;
        for (uint16_t i = 0; i < nameLen; i++)
            if (PeekB(FarAdd(env, (uint16_t)(at + i))) != (uint8_t)name[i]) {
                match = false;
                break;
            }
        // Requiring the equals sign directly behind the name keeps PATH from matching PATHEXT.
        if (match && PeekB(FarAdd(env, (uint16_t)(at + nameLen))) == '=') {
            uint16_t p = (uint16_t)(at + nameLen + 1);
            for (uint8_t c; (c = PeekB(FarAdd(env, p))) != 0 && value.len < 255; p++) AppendChar(value, (char)c);
            return true;
        }
        while (PeekB(FarAdd(env, at)) != 0) at++;
        at++;
    }
    return false;
}

void ProgramPath(Text& path) {
    path.len = 0;
    FarPtr env = EnvironmentBlock();
    uint16_t at = 0;
    while (at < 0x8000 && PeekB(FarAdd(env, at)) != 0) {  // each string up to its zero
        while (PeekB(FarAdd(env, at)) != 0) at++;
        at++;
    }
    at++;  // the empty string that ends the block
    // A word count of the strings that follow stands here; zero means there is no path, and
    // otherwise the path starts right after the word.
    if (PeekW(FarAdd(env, at)) == 0) return;
    at = (uint16_t)(at + 2);
    for (uint8_t c; (c = PeekB(FarAdd(env, at))) != 0 && path.len < 255; at++) AppendChar(path, (char)c);
}

bool FileExists(const Text& name) {
    FarPtr buf = AsciizName(name);
    // The DTA lies in the transfer buffer, behind the name.
    FarPtr dta = FarAdd(buf, 512);
    Regs r = {};
    r.ax = 0x1A00;
    r.ds = dta.seg;
    r.dx = dta.off;
    Interrupt(0x21, r);
    r = Regs();
    r.ax = 0x4E00;
    r.cx = 0x0000;  // normal files only: no directories, no volume labels
    r.ds = buf.seg;
    r.dx = buf.off;
    if (!DosCall(r)) return false;
    uint8_t attributes = PeekB(FarAdd(dta, 0x15));
    // Bit 08h marks a volume label and 10h a directory; either one rejects the match.
    return (attributes & 0x18) == 0;
}

int16_t FileOpen(const Text& name) {
    FarPtr buf = AsciizName(name);
    Regs r = {};
    r.ax = 0x3D00;
    r.ds = buf.seg;
    r.dx = buf.off;
    if (!DosCall(r)) return -1;
    return (int16_t)r.ax;
}

uint32_t FileSize(int16_t handle) {
    Regs r = {};
    // Seeking to the end returns the size in DX:AX (DX 1, AX 0 is 65536). The second seek goes to
    // the start, not to the earlier position, so a call halfway through reading loses the place.
    r.ax = 0x4202;
    r.bx = (uint16_t)handle;
    if (!DosCall(r)) return 0;
    uint32_t size = ((uint32_t)r.dx << 16) | r.ax;
    r = Regs();
    r.ax = 0x4200;
    r.bx = (uint16_t)handle;
    DosCall(r);
    return size;
}

uint16_t FileRead(int16_t handle, FarPtr dest, uint16_t count) {
    Regs r = {};
    r.ax = 0x3F00;
    r.bx = (uint16_t)handle;
    r.cx = count;
    r.ds = dest.seg;
    r.dx = dest.off;
    // A failed read returns 0, the same as the end of the file.
    if (!DosCall(r)) return 0;
    return r.ax;
}

void FileClose(int16_t handle) {
    Regs r = {};
    r.ax = 0x3E00;
    r.bx = (uint16_t)handle;
    DosCall(r);
}

bool TextOpen(TextFile& f, const Text& name) {
    f.handle = FileOpen(name);
    f.fill = 0;
    f.pos = 0;
    f.eof = false;
    return f.handle >= 0;
}

namespace {

// The next byte of the file, or -1 at its end.
int NextByte(TextFile& f) {
    if (f.eof) return -1;
    // Refills only when the block is used up. Copying it into f.buffer leaves the transfer buffer
    // free for other calls between two lines.
    if (f.pos >= f.fill) {
        FarPtr buf = TransferBuffer();
        uint16_t n = FileRead(f.handle, buf, sizeof f.buffer);
        if (n == 0) {
            f.eof = true;
            return -1;
        }
        CopyFromFar(f.buffer, buf, n);
        f.fill = n;
        f.pos = 0;
    }
    char c = f.buffer[f.pos++];
    // Setting eof makes the end permanent: later calls return -1 even if bytes remain behind the
    // Ctrl-Z.
    if (c == 0x1A) {
        f.eof = true;
        return -1;
    }
    // The unsigned cast keeps a byte FFh as 255, distinct from the -1 that means the end.
    return (uint8_t)c;
}

}  // namespace

bool TextReadLine(TextFile& f, Text& line) {
    line.len = 0;
    int c = NextByte(f);
    // Only an end before the first byte counts as no line; an empty line, or a last line without
    // LF, still returns true.
    if (c < 0) return false;
    while (c >= 0 && c != '\n') {
        if (c != '\r' && line.len < 255) line.ch[line.len++] = (char)c;
        c = NextByte(f);
    }
    return true;
}

void TextClose(TextFile& f) {
    if (f.handle >= 0) FileClose(f.handle);
    // Marks the file closed, so a second TextClose does nothing.
    f.handle = -1;
}

namespace {

// Walks the command tail; returns the number of arguments and copies the
// one numbered want (when want > 0).
uint16_t ScanArguments(uint16_t want, Text* arg) {
    Regs r = {};
    r.ax = 0x6200;
    Interrupt(0x21, r);
    // The tail's length byte is at offset 80h and its text starts at 81h, hence the 1 + i below.
    FarPtr tail = MakeFar(r.bx, 0x80);
    uint8_t length = PeekB(tail);
    if (length > 127) length = 127;
    uint16_t count = 0;
    uint8_t i = 0;
    while (i < length) {
        char c = (char)PeekB(FarAdd(tail, (uint16_t)(1 + i)));
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
            continue;
        }
        count++;
        // Counting starts at 1, so want 0 matches no argument and the scan only counts.
        if (count == want && arg) arg->len = 0;
        while (i < length) {
            c = (char)PeekB(FarAdd(tail, (uint16_t)(1 + i)));
            if (c == ' ' || c == '\t' || c == '\r') break;
            if (count == want && arg) AppendChar(*arg, c);
            i++;
        }
    }
    return count;
}

}  // namespace

uint16_t ArgumentCount() { return ScanArguments(0, nullptr); }

void Argument(uint16_t index, Text& arg) {
    // Cleared here because the scan leaves arg untouched when index is beyond the last argument.
    arg.len = 0;
    ScanArguments(index, &arg);
}

// Both platforms read a vector through DOS (INT 21h AH=35h).
FarPtr GetVector(uint8_t vector) {
    Regs r = {};
    r.ax = MakeWord(0x35, vector);
    Interrupt(0x21, r);
    return MakeFar(r.es, r.bx);
}
