// The emulated CPU with small hand-assembled DOS programs: what the real
// CPU guarantees to a program around interrupts and the machine's services.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

// An MZ .EXE of the code given: CS = SS = the load segment, SP at the top of
// its 64 KB, and extraParas paragraphs of memory beyond the image.
std::string WriteExe(const std::string& dir, const std::vector<uint8_t>& code, uint16_t extraParas) {
    std::vector<uint8_t> f(32, 0);
    auto put = [&](size_t at, uint16_t v) {
        f[at] = (uint8_t)v;
        f[at + 1] = (uint8_t)(v >> 8);
    };
    size_t size = 32 + code.size();
    put(0, 0x5A4D);
    put(2, (uint16_t)(size % 512));
    put(4, (uint16_t)((size + 511) / 512));
    put(8, 2);  // header paragraphs
    put(10, extraParas);
    put(12, extraParas);
    put(16, 0xFFFE);  // SP; SS and CS are the load segment, IP 0
    put(24, 0x1C);
    std::string path = dir + "/T.EXE";
    FILE* out = fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    fwrite(f.data(), 1, f.size(), out);
    fwrite(code.data(), 1, code.size(), out);
    fclose(out);
    return path;
}

}  // namespace

// The program hooks the timer, runs it at about 1.2 kHz and, with the
// direction flag set, reads 60 KB from a file: DOS spends virtual time on the
// read, and the timer interrupts delivered meanwhile run the program's own
// handler on the CPU. When DOS returns, the flags are the program's (DF still
// set), the handler has counted ticks, and STI; HLT waits for the next one.
// Exit codes: 2 open, 3 read failed, 4 DF lost, 5 no tick, 6 HLT did not wait.
TEST(EmulatedCpu, InterruptsDuringAServiceRunTheProgramsHandlerAndKeepItsFlags) {
    // push cs; pop ds; INT 21h AX=2508h DS:DX=handler; PIT mode 3, count 1000;
    // open "F"; DS = CS + 1000h; STD; read F000h bytes to DS:0; PUSHF; CLD;
    // check CF, DF in the pushed flags, the tick count; STI; HLT; ticks moved.
    const std::vector<uint8_t> code = {
        0x0e, 0x1f, 0xb8, 0x08, 0x25, 0xba, 0x73, 0x00, 0xcd, 0x21, 0xb0, 0x36, 0xe6, 0x43, 0xb0, 0xe8, 0xe6,
        0x40, 0xb0, 0x03, 0xe6, 0x40, 0xb8, 0x00, 0x3d, 0xba, 0x81, 0x00, 0xcd, 0x21, 0x72, 0x3a, 0x89, 0xc3,
        0x8c, 0xc8, 0x05, 0x00, 0x10, 0x8e, 0xc0, 0x1e, 0x8e, 0xd8, 0x31, 0xd2, 0xb9, 0x00, 0xf0, 0xb4, 0x3f,
        0xfd, 0xcd, 0x21, 0x9c, 0xfc, 0x5e, 0x1f, 0x72, 0x23, 0xf7, 0xc6, 0x00, 0x04, 0x74, 0x22, 0x83, 0x3e,
        0x7f, 0x00, 0x00, 0x74, 0x20, 0x8b, 0x3e, 0x7f, 0x00, 0xfb, 0xf4, 0x3b, 0x3e, 0x7f, 0x00, 0x74, 0x19,
        0xb8, 0x00, 0x4c, 0xcd, 0x21, 0xb8, 0x02, 0x4c, 0xcd, 0x21, 0xb8, 0x03, 0x4c, 0xcd, 0x21, 0xb8, 0x04,
        0x4c, 0xcd, 0x21, 0xb8, 0x05, 0x4c, 0xcd, 0x21, 0xb8, 0x06, 0x4c, 0xcd, 0x21,
        // handler: inc word cs:[ticks]; push ax; EOI; pop ax; iret
        0x2e, 0xff, 0x06, 0x7f, 0x00, 0x50, 0xb0, 0x20, 0xe6, 0x20, 0x58, 0xcf,
        0x00, 0x00,  // ticks
        'F', 0x00,   // the file's name
    };
    std::string dir = harness::TempDir();
    std::string exe = WriteExe(dir, code, 0x2000);
    FILE* data = fopen((dir + "/F").c_str(), "wb");
    ASSERT_NE(data, nullptr);
    std::vector<uint8_t> bytes(0xF000, 0x5A);
    fwrite(bytes.data(), 1, bytes.size(), data);
    fclose(data);
    harness::Outcome o = harness::RunVessiko("", {{"VPC_PROGRAM", exe}, {"VPC_DRIVE_C", dir}, {"VPC_CD", "none"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(o.errors, "");
    EXPECT_GT(harness::ReportNumber(o.report, "cpu_interrupts_taken"), 0) << o.report;
    EXPECT_GT(harness::ReportNumber(o.report, "cpu_emulated_calls"), 5) << o.report;  // ticks inside the read
}

// A program that hooks INT 09h sees every byte the keyboard sends: it reads
// port 60h in its own handler and jumps on to the BIOS's, which reads the
// same byte again and puts the key in the buffer. The program waits for the
// key with INT 16h, then with HLT for the key's break code.
// Exit codes: 2 the key word was wrong, 3 the codes its handler saw were.
TEST(EmulatedCpu, AProgramsOwnKeyboardInterruptSeesTheScanCodes) {
    // DS = CS; INT 21h AX=3509h, kept; AX=2509h DS:DX=handler; INT 16h AH=10h
    // (1071h?); STI; HLT until two codes, 40 times at most; codes 10h 90h?;
    // the vector back; exit.
    const std::vector<uint8_t> code = {
        0x0e, 0x1f, 0xb8, 0x09, 0x35, 0xcd, 0x21, 0x89, 0x1e, 0x6f, 0x00, 0x8c, 0x06, 0x71, 0x00, 0xb8, 0x09,
        0x25, 0xba, 0x52, 0x00, 0xcd, 0x21, 0xb4, 0x10, 0xcd, 0x16, 0x3d, 0x71, 0x10, 0x75, 0x28, 0xb9, 0x28,
        0x00, 0xfb, 0xf4, 0x83, 0x3e, 0x73, 0x00, 0x02, 0x73, 0x04, 0xe2, 0xf5, 0xeb, 0x1d, 0x81, 0x3e, 0x75,
        0x00, 0x10, 0x90, 0x75, 0x15, 0x1e, 0xc5, 0x16, 0x6f, 0x00, 0xb8, 0x09, 0x25, 0xcd, 0x21, 0x1f, 0xb8,
        0x00, 0x4c, 0xcd, 0x21, 0xb8, 0x02, 0x4c, 0xcd, 0x21, 0xb8, 0x03, 0x4c, 0xcd, 0x21,
        // handler: push ax, bx; in al,60h; cs:codes[cs:count & 7] = al;
        // inc cs:count; pop bx, ax; jmp far cs:[old]
        0x50, 0x53, 0xe4, 0x60, 0x2e, 0x8b, 0x1e, 0x73, 0x00, 0x83, 0xe3, 0x07, 0x2e, 0x88, 0x87, 0x75, 0x00,
        0x2e, 0xff, 0x06, 0x73, 0x00, 0x5b, 0x58, 0x2e, 0xff, 0x2e, 0x6f, 0x00,
        0x00, 0x00, 0x00, 0x00,  // old vector
        0x00, 0x00,              // count
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // codes
    };
    std::string dir = harness::TempDir();
    std::string exe = WriteExe(dir, code, 0x100);
    harness::Outcome o =
        harness::RunVessiko("", {{"VPC_PROGRAM", exe}, {"VPC_CD", "none"}, {"VPC_KEYS", "0.5=q"}});
    EXPECT_EQ(o.exitCode, 0) << o.errors;
    EXPECT_EQ(harness::InterruptsOnLine(o.report, 1), 2) << o.report;
    EXPECT_EQ(harness::ReportNumber(o.report, "keys_pushed"), 1);
}

// The engine is the library VPC_CPU_LIBRARY names: one that cannot be loaded
// or lacks an entry point is one line and the machine's exit status, before
// the program runs; the system's library named by its path plays the disc
// exactly, and the report names that library's version.
TEST(EmulatedCpu, TheEngineIsTheLibraryVpcCpuLibraryNames) {
    std::string dir = harness::TempDir();
    fixtures::WriteFile(dir + "/libunicorn.so.2", std::string(4096, 'x'));
    // The line names the file, and in brackets the dynamic linker's reason.
    struct Case {
        std::string library, start, reason;  // the line: "vpc: VPC_CPU_LIBRARY: START(...REASON)"
    } cases[] = {
        {"/nonexistent/libunicorn.so.2", "cannot load the x86 CPU engine /nonexistent/libunicorn.so.2 (",
         "cannot open shared object file: No such file or directory"},
        {dir + "/libunicorn.so.2", "cannot load the x86 CPU engine " + dir + "/libunicorn.so.2 (", "invalid ELF header"},
        {"libm.so.6", "the x86 CPU engine libm.so.6 lacks uc_version (", "undefined symbol: uc_version"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunVessiko("2", {{"VPC_CPU_LIBRARY", c.library}}, harness::Target::Exe);
        EXPECT_EQ(o.exitCode, 2003) << c.library;
        std::string start = "vpc: VPC_CPU_LIBRARY: " + c.start, end = c.reason + ")\n";
        EXPECT_EQ(o.errors.rfind(start, 0), 0u) << o.errors;
        EXPECT_TRUE(o.errors.size() > start.size() + end.size() &&
                    o.errors.compare(o.errors.size() - end.size(), end.size(), end) == 0)
            << o.errors;
        EXPECT_EQ(harness::Count(o.errors, "\n"), 1u) << o.errors;
        EXPECT_EQ(o.console, "") << "the program must not start";
    }

    void* library = dlopen("libunicorn.so.2", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
    std::string path = map->l_name;
    auto version = reinterpret_cast<unsigned (*)(unsigned*, unsigned*)>(dlsym(library, "uc_version"));
    ASSERT_NE(version, nullptr);
    unsigned v = version(nullptr, nullptr);
    char expected[64];
    snprintf(expected, sizeof expected, "\"cpu_engine\": \"%u.%u.%u\"", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
    dlclose(library);
    ASSERT_EQ(path.rfind('/', 0), 0u) << path;

    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 40}});
    harness::Played p = harness::Play(disc.cue, "1", {{"VPC_CPU_LIBRARY", path}}, harness::Target::Exe);
    ASSERT_EQ(p.outcome.exitCode, 0) << p.outcome.errors;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc.Tracks(1, 1)));
    EXPECT_NE(p.outcome.report.find(expected), std::string::npos) << path << "\n" << p.outcome.report;
}
