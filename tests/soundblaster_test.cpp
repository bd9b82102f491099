// Sound Blaster output on the virtual PC: the card settings, the DMA ring,
// the DSP and 8237 programming, and the interrupt handlers, each checked by
// what it printed, what reached the card and the controllers, and what the
// card played.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "src/config/settings.h"
#include "src/platform/dosapi.h"
#include "src/platform/platform.h"
#include "src/soundblaster/soundblaster.h"
#include "src/soundblaster/wavheader.h"
#include "src/sounddriver/sounddriver.h"
#include "vpc/dma.h"
#include "vpc/machine.h"
#include "vpc/pic.h"
#include "vpc/sb16.h"

namespace {

using harness::Hex;

std::string DspBytes() {
    std::string s;
    for (uint8_t b : vpc::SbDspBytes()) s += (s.empty() ? "" : " ") + Hex(b, 2);
    return s;
}

std::string DmaWrites() {
    std::string s;
    for (auto& w : vpc::DmaPortWrites()) s += (s.empty() ? "" : " ") + Hex(w.first, 2) + "<" + Hex(w.second, 2);
    return s;
}

// Reads a mixer register by first selecting it at the index port. The ports are fixed to base
// 220h, and the selected register stays selected afterwards, so a later write to 225h has to
// select its own register again.
uint8_t Mixer(uint8_t reg) {
    OutPortB(0x224, reg);
    return InPortB(0x225);
}

// Fills the heap from its lowest free address up to the physical address.
void PadHeapTo(uint32_t target) {
    // The probe is freed at once and only tells where the next block will land. The target must
    // not lie below that address, since the unsigned difference would wrap to a huge size.
    FarPtr probe = HeapAlloc(8);
    uint32_t need = target - PhysicalAddress(probe);
    HeapFree(probe, 8);
    while (need) {
        // A block size has to fit 16 bits; 65528 is the largest such multiple of 8. A gap of 70000
        // bytes becomes blocks of 65528 and 4472. Sizes that are multiples of 8 let the blocks sit
        // end to end, so the next free address is exactly the target. The blocks are deliberately
        // kept allocated.
        uint16_t n = (uint16_t)(need > 65528 ? 65528 : need);
        HeapAlloc(n);
        need -= n;
    }
}

std::string Far(FarPtr p) { return Hex(p.seg, 4) + ":" + Hex(p.off, 4); }

}  // namespace

// ---- card settings ----

TEST(SoundBlasterCard, ParseBlasterTable) {
    struct Case {
        const char* blaster;  // "" = no variable
        const char* expected;  // result port irq dma8 dma16 (the port starts at 330h)
    } cases[] = {
        {"A220 I5 D1 H5 T6", "1 220 5 1 5"},
        {"a220 i7 d1", "1 220 7 1 1"},
        {"A220 I5 H5", "1 220 5 0 5"},
        {"A220 I10 D1", "1 220 10 1 1"},
        {"D1 H5 I5", "0 330 5 1 5"},
        {"", "0 330 0 0 0"},
        {"A220I5 D1", "0 220 0 1 1"},
        {"T6 P330 A240 I7 D3 H7", "1 240 7 3 7"},
        {"A240 I5 D1 H0", "1 240 5 1 1"},
        // a cut-short or non-hexadecimal A field is no port
        {"I5 D1 A22", "0 330 5 1 1"},
        {"A2G0 I5 D1", "0 330 5 1 1"},
        {"A 220 I5 D1", "0 330 5 1 1"},
        // D, H, I fields: any single character, then the digits after it
        {"A220 IX D1", "1 220 0 1 1"},
        {"A220 I 5 D1", "1 220 5 1 1"},
        {"A220 I5 D1 H", "1 220 5 1 1"},
        {"A220 D1 I", "0 220 0 1 1"},
        {"A220 I5 D-1", "1 220 5 0 0"},
        {"A220 I555 D1", "1 220 555 1 1"},
        {"A220 I7 D1 H255 T6", "1 220 7 1 255"},  // DOSBox's BLASTER without a 16-bit channel
        {"A220 I5 D1 H9999999", "1 220 5 1 65535"},
    };
    for (const Case& c : cases) {
        harness::Env env;
        if (*c.blaster)
            env = {{"VPC_BLASTER", c.blaster}};
        else
            env = {{"VPC_BLASTER", "none"}};
        harness::Outcome o = harness::RunOnMachine(
            [] {
                SbCard.Port = 0x330;
                uint16_t dma8 = 99, dma16 = 99, irq = 99;
                uint16_t r = ParseBlaster(dma8, dma16, irq);
                harness::Note(std::to_string(r) + " " + Hex(SbCard.Port, 3) + " " + std::to_string(irq) + " " +
                              std::to_string(dma8) + " " + std::to_string(dma16));
            },
            env);
        EXPECT_EQ(o.notes, c.expected) << "BLASTER=" << c.blaster << o.errors;
    }
}

// The host's BLASTER describes the host's card; the program sees the
// machine's own (VPC_BLASTER), and so plays on the machine's card.
TEST(SoundBlasterCard, TheHostsBlasterStaysOnTheHost) {
    struct Case {
        harness::Env env;
        const char* seen;
    } cases[] = {
        {{{"BLASTER", "A240 I7 D3 H7 T6"}}, "A220 I5 D1 H5 T6"},
        {{{"BLASTER", "A240 I7 D3 H7 T6"}, {"VPC_BLASTER", "A220 I7 D1 H5"}}, "A220 I7 D1 H5"},
        {{{"BLASTER", "A240 I7 D3 H7 T6"}, {"VPC_BLASTER", "none"}}, ""},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                Text seen;
                GetEnv("BLASTER", seen);
                harness::Note(std::string(seen.ch, seen.len));
            },
            c.env);
        EXPECT_EQ(o.notes, c.seen) << o.errors;
    }
    fixtures::Disc disc = fixtures::MakeDisc(harness::TempDir(), {{false, 60}});
    harness::Played p = harness::Play(disc.cue, "1", {{"BLASTER", "A240 I7 D3 H7 T6"}});
    EXPECT_EQ(p.outcome.exitCode, 0) << p.outcome.console;
    EXPECT_EQ(p.outcome.console.find("Sound output does not move"), std::string::npos) << p.outcome.console;
    EXPECT_TRUE(fixtures::SameAudio(p.audio, disc, 1, 1));
}

TEST(SoundBlasterCard, CardTableAndResourceErrors) {
    const std::string head =
        "\r\n--------------- Sound Card Setup ---------------\r\n"
        "DMA-Buffer PhysAddress DMA-8 DMA-16 I/O-Port IRQ\r\n";
    const char* dmaSettingsLine = "Error - Invalid DMA 8 bit set for Sound Blaster. Check the BLASTER variable.\r\n";
    const char* dma16Line = "Error - Invalid DMA 16 bit set for Sound Blaster. Check the BLASTER variable.\r\n";
    const char* irqLine = "Error - Invalid IRQ setting for Sound Blaster. Check the BLASTER variable.\r\n";
    struct Case {
        harness::Env env;
        uint16_t dma8, dma16, irq;
        std::string expected;  // after the table's value line
    } cases[] = {
        {{}, 1, 5, 5, ""},
        {{{"VPC_SB_IRQS", "5"}}, 1, 5, 7, std::string("\r\n") + irqLine + "IRQs enabled on you sound card are - 5\r\n"},
        {{{"VPC_SB_IRQS", "2,7,10"}}, 1, 5, 5,
         std::string("\r\n") + irqLine + "IRQs enabled on you sound card are - 2 7 10\r\n"},
        {{{"VPC_SB_IRQS", "none"}}, 1, 5, 5, std::string("\r\n") + irqLine + "IRQs enabled on you sound card are - none\r\n"},
        // register 81h reads FFh: 2 and 4 never count
        {{{"VPC_SB_DMAS", "0,1,2,3,4,5,6,7"}}, 2, 4, 5,
         std::string("\r\n") + dmaSettingsLine + dma16Line + "DMAs enabled on you sound card are - 0 1 3 5 6 7\r\n"},
        {{{"VPC_SB_DMAS", "0,1,2,3,4,5,6,7"}}, 3, 7, 5, ""},
        {{{"VPC_SB_DMAS", "1"}}, 1, 5, 5, std::string("\r\n") + dma16Line + "DMAs enabled on you sound card are - 1\r\n"},
        // H naming an 8-bit channel: right only on a card without a 16-bit one
        {{}, 1, 1, 5, std::string("\r\n") + dma16Line + "DMAs enabled on you sound card are - 1 5\r\n"},
        {{{"VPC_SB_DMAS", "0,1,3,7"}}, 1, 3, 5, std::string("\r\n") + dma16Line + "DMAs enabled on you sound card are - 0 1 3 7\r\n"},
        {{{"VPC_SB_DMAS", "0,1,3"}}, 1, 3, 5, ""},
        {{{"VPC_SB_DMAS", "1"}}, 1, 1, 5, ""},
        // DOSBox's own H255 with its 16-bit channel off: shown as given, and refused
        {{{"VPC_SB_DMAS", "1"}}, 1, 255, 5, std::string("\r\n") + dma16Line + "DMAs enabled on you sound card are - 1\r\n"},
        {{{"VPC_SB_DMAS", "none"}}, 99, 1, 5,
         std::string("\r\n") + dmaSettingsLine + dma16Line + "DMAs enabled on you sound card are - none\r\n"},
        {{{"VPC_SB_IRQS", "5"}, {"VPC_SB_DMAS", "1"}}, 1, 6, 10,
         std::string("\r\n") + irqLine + "IRQs enabled on you sound card are - 5\r\n\r\n" + dma16Line +
             "DMAs enabled on you sound card are - 1\r\n"},
        // a DSP below version 4 is not asked for its resources
        {{{"VPC_SB_DSP", "3.02"}, {"VPC_SB_DMAS", "none"}}, 1, 5, 7, ""},
        {{{"VPC_SB_DSP", "none"}}, 1, 5, 5,
         "\r\nError - Invalid I/O Port setting for Sound Blaster. Check the BLASTER variable.\r\n"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                SbCard.Port = 0x220;
                ShowCardSetup(MakeFar(0x2000, 0x0008), 0x20008, c.dma8, c.dma16, c.irq);
            },
            c.env);
        char row[64];
        snprintf(row, sizeof row, " 2000:0008%12u%6u%7u     0220%4u\r\n", 0x20008u, c.dma8, c.dma16, c.irq);
        EXPECT_EQ(o.dosOut, head + row + c.expected) << o.errors;
    }
}

// Covers a successful reset, a missing card, a card that never has data ready and one that falls
// silent after the reset. On failure the stored major version must keep its earlier value, and the
// wait must end by itself.
TEST(SoundBlasterCard, ResetFindsTheVersionAndFailsWithinBoundedTimeWithoutACard) {
    struct Case {
        harness::Env env;
        uint16_t port;
        uint32_t startTick;  // 0: as the clock has it
        const char* expected;  // result, DspMajor, DSP bytes
    } cases[] = {
        {{}, 0x220, 0, "1 4 E1"},
        {{{"VPC_SB_DSP", "3.02"}}, 0x220, 0, "1 3 E1"},
        {{}, 0x220, 0x1800AE, "1 4 E1"},  // the two-tick pulse across midnight
        {{{"VPC_SB_DSP", "none"}}, 0x220, 0, "0 7 "},
        {{}, 0x240, 0, "0 7 "},  // nothing at the port
        {{{"VPC_SB_DSP", "hung"}}, 0x220, 0, "0 7 "},  // never data available
        {{}, 0x260, 0, "0 7 "},  // answers the reset, never the version
        // a driver path without the card's mixer leaves the card alone
        {{{"VPC_SB_DSP", "none"}}, 0xFFFF, 0, "1 7 "},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [&c] {
                // A fixture card at 260h answers the reset with AAh and
                // nothing more.
                static bool answered;
                // Static so that the port handlers, which capture nothing, can reach it. It is
                // cleared explicitly because a static initialiser would run only once.
                answered = false;
                vpc::MapPorts(
                    0x260, 0x26F,
                    [](uint16_t port) -> uint8_t {
                        // Bit 7 of the read status port means that a byte is waiting. It is set
                        // until the AAh has been fetched from 26Ah and stays clear from then on,
                        // so the reset succeeds but the wait for the version number has to time
                        // out. Writes end in the empty handler, hence no DSP bytes in the expected
                        // text.
                        if (port == 0x26E) return answered ? 0x00 : 0x80;
                        if (port == 0x26A) answered = true;
                        return 0xAA;
                    },
                    [](uint16_t, uint8_t) {});
                // No case reports version 7, so a 7 in the note means that ResetDsp did not store
                // a version.
                SbCard.DspMajor = 7;
                uint16_t port = c.port;
                // FFFFh is only a marker in the table for the driver-path case. The call itself
                // gets 220h, where this case has no DSP, so success can come only from skipping
                // the hardware.
                if (port == 0xFFFF) {
                    Settings.UseDigPak = 1;
                    Settings.UseSbMixer = 0;
                    port = 0x220;
                }
                // Sets the BIOS tick count at 0040:006Ch. It runs up to 1800AFh and then returns
                // to 0, so a two-tick wait begun at 1800AEh crosses midnight. A wait for the plain
                // sum 1800B0h would never see that value.
                if (c.startTick) PokeD(MakeFar(0x40, 0x6C), c.startTick);
                vpc::Nanos t0 = vpc::Now();
                uint16_t r = ResetDsp(port);
                vpc::Nanos took = vpc::Now() - t0;
                harness::Note(std::to_string(r) + " " + std::to_string(SbCard.DspMajor) + " " + DspBytes());
                // The duration is noted only when it exceeds 400 ms of virtual time. A prompt
                // return adds nothing, while a slow one adds text that makes the comparison fail.
                if (took > 400 * vpc::kMilli) harness::Note(" took " + std::to_string(took / vpc::kMilli) + " ms");
            },
            c.env);
        EXPECT_EQ(o.notes, c.expected) << "port " << Hex(c.port, 3) << o.errors;
    }
}

// The DSP never becomes ready here. WriteDsp must stop waiting within 200 ms of virtual time and
// still send the byte, which is why D1 is expected in the record.
TEST(SoundBlasterCard, WriteDspGivesUpWaitingOnAWedgedCard) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            vpc::Nanos t0 = vpc::Now();
            WriteDsp(0x220, 0xD1);
            vpc::Nanos took = vpc::Now() - t0;
            harness::Note(DspBytes() + (took < 200 * vpc::kMilli ? " bounded" : " slow"));
        },
        {{"VPC_SB_DSP", "hung"}});
    EXPECT_EQ(o.notes, "D1 bounded") << o.errors;
}

// ---- the DMA ring ----

TEST(DmaRing, PageRuleAndFillerRetry) {
    // The ring must not cross a DMA page boundary. From 20008h, 131072 bytes would end at 40008h,
    // past the boundary at 40000h, so the ring moves up to 40000h and the skipped space is given
    // back: SoundRecord lands at 20008h. From 30018h, 65504 bytes end at 3FFF8h and fit. In each
    // row the bytes taken are the buffer plus 16 for the record, so no filler may remain
    // allocated.
    struct Case {
        uint8_t useDigPak, postPending;
        uint32_t firstAt;  // where the heap's lowest free space starts
        const char* expected;  // ring, physical address, sizes, SoundRecord, bytes taken
    } cases[] = {
        // direct path: 131072 bytes in one 128 KB page
        {0, 0, 0x20000, "2000:0000 20000 131072 65536 record 40000 took 131088"},
        {0, 0, 0x20008, "4000:0000 40000 131072 65536 record 20008 took 131088"},
        // DigPak back-fill: 65504 bytes in one 64 KB page
        {1, 0, 0x30018, "3001:0008 30018 65504 65504 record 3FFF8 took 65520"},
        {1, 0, 0x30028, "4000:0000 40000 65504 65504 record 30028 took 65520"},
        {5, 1, 0x30000, "3000:0000 30000 65536 65536 record 40000 took 65552"},
        // AIL 3 driver: 65536 bytes
        {2, 0, 0x30008, "4000:0000 40000 65536 65536 record 30008 took 65552"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            Settings.UseDigPak = c.useDigPak;
            Settings.UsePostPendingTech = c.postPending;
            PadHeapTo(c.firstAt);
            // Measured after the padding, so the difference counts only what AllocDmaBuffer keeps.
            // On the direct path RingSize is still 65536 although the buffer has 131072 bytes;
            // InitDMADSP raises it when a 16-bit channel is used.
            uint32_t before = HeapMemAvail();
            FarPtr ring = {0, 0};
            uint32_t phys = AllocDmaBuffer(ring);
            harness::Note(Far(ring) + " " + Hex(phys, 5) + " " + std::to_string(DmaBufSize) + " " +
                          std::to_string(RingSize) + " record " + Hex(PhysicalAddress(SoundRecord), 5) + " took " +
                          std::to_string(before - HeapMemAvail()));
            FreeDmaBuffer(ring);
            // Freeing must return the full amount and clear both pointers. Text is added only when
            // one of these fails.
            if (HeapMemAvail() != before || !IsNull(ring) || !IsNull(SoundRecord)) harness::Note(" not freed");
        });
        EXPECT_EQ(o.notes, c.expected) << "USEDIGPAK " << int(c.useDigPak) << " at " << Hex(c.firstAt, 5) << o.errors;
    }
}

// A 131072-byte ring needs two adjoining 64 KB blocks. The prepared hole holds exactly one, and
// the small block behind it forces the second one elsewhere. The allocation must then return 0,
// leave both pointers null and give back what it had already taken.
TEST(DmaRing, SecondBlockElsewhereFailsAndKeepsNothing) {
    harness::Outcome o = harness::RunOnMachine([] {
        PadHeapTo(0x20000);
        // The heap rounds up to multiples of 8, so 65535 bytes occupy a full 64 KB and the next
        // block starts at 30000h. The hole is freed with the same size it was requested with.
        FarPtr hole = HeapAlloc(65535);  // 20000h..2FFFFh
        HeapAlloc(8);                    // 30000h
        HeapFree(hole, 65535);
        uint32_t before = HeapMemAvail();
        FarPtr ring = {0, 0};
        uint32_t phys = AllocDmaBuffer(ring);
        harness::Note(std::to_string(phys) + " " + Far(ring) + " " + Far(SoundRecord) + " " +
                      std::to_string(before - HeapMemAvail()));
    });
    EXPECT_EQ(o.notes, "0 0000:0000 0000:0000 0") << o.errors;
}

// The ring pointer is nulled while its memory stays allocated. The first free may release just the
// 16-byte record. The second gets the saved pointer and must cope with an already null record;
// after it 131072 + 16 = 131088 bytes are back.
TEST(DmaRing, FreeWithoutARingReleasesOnlyTheRecord) {
    harness::Outcome o = harness::RunOnMachine([] {
        PadHeapTo(0x20000);
        FarPtr ring = {0, 0};
        AllocDmaBuffer(ring);
        FarPtr kept = ring;
        uint32_t before = HeapMemAvail();
        ring = MakeFar(0, 0);
        FreeDmaBuffer(ring);
        harness::Note(std::to_string(HeapMemAvail() - before) + " " + Far(SoundRecord));
        FreeDmaBuffer(kept);
        harness::Note(" " + std::to_string(HeapMemAvail() - before));
    });
    EXPECT_EQ(o.notes, "16 0000:0000 131088") << o.errors;
}

// ---- DSP and DMA programming ----

TEST(OutputStart, InitDMADSPProgramsTheChannel) {
    struct Case {
        uint16_t bits, dma8, dma16, major;
        uint32_t phys;
        const char* expected;  // result, RingSize, CountPort | DMA writes | DSP bytes | output
    } cases[] = {
        {16, 1, 1, 4, 0x20000,
         "1 65536 03 | 0A<05 0C<00 0B<59 03<FF 03<FF 83<02 02<00 02<00 0A<01 | D1 | "},
        {16, 1, 5, 4, 0x20000,
         "1 131040 C6 | D4<05 D8<00 D6<59 C6<EF C6<FF 8B<02 C4<00 C4<00 D4<01 | D1 | "},
        {16, 3, 7, 4, 0x30000,
         "1 131040 CE | D4<07 D8<00 D6<5B CE<EF CE<FF 8A<03 CC<00 CC<80 D4<03 | D1 | "},
        {8, 1, 5, 3, 0x2ABCD,
         "1 65536 03 | 0A<05 0C<00 0B<59 03<FF 03<FF 83<02 02<CD 02<AB 0A<01 | 40 EA D1 | "},
        {16, 0, 6, 3, 0x40000,
         "1 131040 CA | D4<06 D8<00 D6<5A CA<EF CA<FF 89<04 C8<00 C8<00 D4<02 | 40 EA D1 | "},
        {16, 1, 4, 4, 0x20000, "0 1 00 |  |  | File is 16-bit--invalid 16-bit DMA channel\r\n"},
        {16, 2, 2, 4, 0x20000, "0 1 00 |  |  | File is 8-bit--invalid 8-bit DMA channel\r\n"},
        {8, 5, 5, 4, 0x20000, "0 1 00 |  |  | File is 8-bit--invalid 8-bit DMA channel\r\n"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            FillCdWavHeader(1000000);
            WavHeader.BitsPerSample = c.bits;
            SbCard.Port = 0x220;
            SbCard.DspMajor = c.major;
            RingSize = 1;
            vpc::DmaClearPortWrites();
            vpc::SbClearDspBytes();
            uint16_t r = InitDMADSP(c.phys, c.dma8, c.dma16, false);
            harness::Note(std::to_string(r) + " " + std::to_string(RingSize) + " " + Hex(CountPort, 2) + " | " +
                          DmaWrites() + " | " + DspBytes() + " | ");
        });
        EXPECT_EQ(o.notes + o.dosOut, c.expected) << "DMA " << c.dma8 << "/" << c.dma16 << o.errors;
    }
}

TEST(DspProgramming, StartOutputCommands) {
    struct Case {
        uint16_t major, bits;
        uint8_t stereo;
        uint16_t mode;
        int32_t length, ringSize;
        const char* expected;  // DSP bytes | StallTicks | output
    } cases[] = {
        {4, 16, 1, 1, 65520, 131040,
         "41 AC 44 B6 30 F7 7F | 9 | \r\n128k DMA 16 bit DAC auto-init mode with FIFO enabled!\r\n"},
        {4, 16, 1, 1, 32768, 65536,
         "41 AC 44 B6 30 FF 3F | 6 | \r\n64k DMA 16 bit DAC auto-init mode with FIFO enabled!\r\n"},
        {4, 16, 1, 0, 1000, 131072, "41 AC 44 B0 30 F3 01 | 9 | "},
        {4, 16, 0, 0, 0, 131072, "41 AC 44 B0 10 00 00 | 16 | "},
        {4, 16, 1, 0, 1, 131072, "41 AC 44 B0 30 00 00 | 9 | "},
        {4, 8, 1, 1, 32768, 65536, "41 AC 44 C6 20 FF 7F | 9 | "},
        {4, 8, 0, 0, 0, 65536, "41 AC 44 C0 00 00 00 | 16 | "},
        {3, 8, 0, 1, 32768, 65536, "48 FF 7F 1C | 16 | "},
        {3, 8, 0, 0, 0, 65536, "14 00 00 | 16 | "},
        {3, 16, 1, 1, 65536, 131072, "41 AC 44 B4 30 FF 7F | 9 | "},
        {5, 16, 1, 1, 65536, 131072, " | 9 | "},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            FillCdWavHeader(1000000);
            WavHeader.BitsPerSample = c.bits;
            WavHeader.Channels = c.stereo ? 2 : 1;
            Stereo = c.stereo;
            SbCard.Port = 0x220;
            SbCard.DspMajor = c.major;
            RingSize = c.ringSize;
            CountPort = 0xC6;
            StartOutput(c.length, c.mode, false);
            harness::Note(DspBytes() + " | " + std::to_string(StallTicks) + " | " + (Running ? "" : "not running "));
        });
        EXPECT_EQ(o.notes + o.dosOut, c.expected) << "DSP " << c.major << " mode " << c.mode << " length " << c.length
                                                  << o.errors;
    }
}

TEST(DspProgramming, StopReadsTheLevelBackAndTheFirstVolumeSetsDacAndMicrophone) {
    harness::Outcome o = harness::RunOnMachine([] {
        SbCard.Port = 0x220;
        OutPortB(0x224, 0x22);
        OutPortB(0x225, 0x2F);
        Running = true;
        HalvesPlayed = 7;
        StopOutput();
        harness::Note(std::to_string(Settings.MasterVolume) + " " + DspBytes() + " " + std::to_string(HalvesPlayed) +
                      (Running ? " running" : "") + "; ");
        OutPortB(0x224, 0x0A);
        OutPortB(0x225, 0x07);
        SetMasterVolume();
        harness::Note(Hex(Mixer(0x0A), 2) + " " + Hex(Mixer(0x04), 2) + " " + Hex(Mixer(0x22), 2) + "; ");
        OutPortB(0x224, 0x04);
        OutPortB(0x225, 0x11);
        Settings.MasterVolume = 3;
        SetMasterVolume();
        harness::Note(Hex(Mixer(0x04), 2) + " " + Hex(Mixer(0x22), 2) + "; ");
        // A driver path without the card's mixer leaves the card alone.
        vpc::SbClearDspBytes();
        Settings.UseDigPak = 1;
        Settings.UseSbMixer = 0;
        StopOutput();
        SetMasterVolume();
        harness::Note(std::to_string(Settings.MasterVolume) + " [" + DspBytes() + "] " + Hex(Mixer(0x22), 2));
    });
    EXPECT_EQ(o.notes, "8 D5 D0 0; 00 FF 88; 11 33; 3 [] 33") << o.errors;
}

// ---- interrupt service and buffer cycling ----

namespace {

// The cases fill this struct by position, so the order of the fields matters: environment, verify,
// hook, end request, mode. Fields left out keep the defaults given here.
struct PlayOptions {
    harness::Env env;
    uint8_t verify = 1, hook = 1;
    bool endAfterFirstHalf = false;
    uint16_t mode = 1;  // 0: one single-cycle block of half the ring
};

// Gives the expected byte at any ring offset, low byte first: word 1234h sits at offset 2468h as
// 34h followed by 12h. The ring has 65536 words, so no word value repeats, and a skipped, repeated
// or swapped stretch shows up as a mismatch.
uint8_t RingByte(uint32_t i) {
    uint32_t word = i / 2;  // every 16-bit word of the ring holds its own index
    return (uint8_t)(i & 1 ? word >> 8 : word);
}

void FillRing(FarPtr ring) {
    uint8_t chunk[1024];
    for (uint32_t at = 0; at < 131072; at += sizeof chunk) {
        for (uint32_t i = 0; i < sizeof chunk; i++) chunk[i] = RingByte(at + i);
        // The segment advances by 64 paragraphs for each 1024-byte piece while the offset stays
        // the same. One 16-bit offset could not cover 128 KB without wrapping.
        CopyToFar(MakeFar((uint16_t)(ring.seg + at / 16), ring.off), chunk, sizeof chunk);
    }
}

// Kept at namespace level because the code run on the machine and the feed callback capture
// nothing and read the options from here.
PlayOptions play;
uint32_t halvesSeen;

// May be called many times per half, so it writes only when the count has changed. "3:1L" means
// that three halves are counted, half 1 is now playing and the last block is marked as played. The
// end request is made from inside the callback, at the first counted half.
void NoteCountedHalves() {
    if (HalvesPlayed == halvesSeen) return;
    halvesSeen = HalvesPlayed;
    harness::Note(std::to_string(halvesSeen) + ":" + std::to_string(CurrentHalf()) + (LastPlayed ? "L" : "") + " ");
    if (play.endAfterFirstHalf && halvesSeen == 1) EndRequested = 1;
}

// Brings the direct path up as a play run does, for a long stream: the ring
// (filled by fill, if given), the card, and the handlers on the BLASTER
// line, which is returned.
uint16_t SetUpDirectOutput(FarPtr& ring, void (*fill)(FarPtr)) {
    uint32_t phys = AllocDmaBuffer(ring);
    uint16_t dma8, dma16, irq;
    ParseBlaster(dma8, dma16, irq);
    FillCdWavHeader(10000000);
    Stereo = 1;
    if (fill) fill(ring);
    if (!ResetDsp(SbCard.Port) || !InitDMADSP(phys, dma8, dma16, false)) harness::Note("set-up failed ");
    HookInterrupts((uint8_t)irq);
    return irq;
}

// The direct path as a play run brings it up and takes it down, playing the
// untouched ring for two seconds.
harness::Outcome PlayRing(const PlayOptions& options, const std::string& wav) {
    play = options;
    harness::Env env = options.env;
    env.push_back({"VPC_AUDIO", "wav:" + wav});
    return harness::RunOnMachine(
        [] {
            Settings.VerifyDmaCycling = play.verify;
            Settings.HookSoundIrq = play.hook;
            FarPtr ring = {0, 0};
            uint16_t irq = SetUpDirectOutput(ring, FillRing);
            SetMasterVolume();
            halvesSeen = 0;
            FeedCallback = NoteCountedHalves;
            StartOutput(RingSize / 2, play.mode, false);
            vpc::Spend(2 * vpc::kSecond);
            uint32_t halves = HalvesPlayed;
            StopOutput();
            FeedCallback = nullptr;
            int line = irq;
            harness::Note("| " + std::to_string(halves) + " delivered " +
                          std::to_string(vpc::PicInterruptsDelivered(line)) + " in service " +
                          Hex(vpc::PicInService(0), 2) + Hex(vpc::PicInService(1), 2) + " masks " + Hex(InPortB(0x21), 2) +
                          Hex(InPortB(0xA1), 2) + " |");
            UnhookInterrupts();
            harness::Note(" masks " + Hex(InPortB(0x21), 2) + Hex(InPortB(0xA1), 2));
            FreeDmaBuffer(ring);
        },
        env);
}

}  // namespace

TEST(SoundBlasterPlay, TheRingPlaysIntoTheWavAndEachFinishedHalfIsCountedOnce) {
    std::string wav = harness::TempDir() + "/card.wav";
    PlayOptions options;
    options.env = {{"VPC_WINDOWS", "1"}};
    harness::Outcome o = PlayRing(options, wav);
    EXPECT_EQ(o.notes, "1:1 2:0 3:1 4:0 5:1 | 5 delivered 5 in service 0000 masks 989D | masks B89D") << o.errors;
    EXPECT_EQ(o.dosOut,
              "\r\n128k DMA 16 bit DAC auto-init mode with FIFO enabled!\r\n"
              "\runlocking windows... 5\runlocking windows... 4\runlocking windows... 3\runlocking windows... 2"
              "\runlocking windows... 1 ...done\r\n");
    EXPECT_EQ(harness::ReportNumber(o.report, "windows_critical_depth"), 0);
    EXPECT_EQ(harness::ReportNumber(o.report, "sb_irqs_raised"), 5);
    EXPECT_EQ(harness::ReportNumber(o.report, "sb_irqs_acknowledged"), 5);

    std::string data = harness::ReadFile(wav);
    ASSERT_GT(data.size(), 44u + 131072u + 65536u);
    EXPECT_EQ(data.substr(0, 4), "RIFF");
    auto u16 = [&data](size_t at) { return (unsigned)(uint8_t)data[at] | (unsigned)(uint8_t)data[at + 1] << 8; };
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u16(24), 44100u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ((long long)data.size() - 44, harness::ReportNumber(o.report, "sb_bytes_played"));
    size_t mismatch = std::string::npos;
    for (size_t j = 44; j < data.size() && mismatch == std::string::npos; j++)
        if ((uint8_t)data[j] != RingByte((uint32_t)((j - 44) % 131040))) mismatch = j - 44;
    EXPECT_EQ(mismatch, std::string::npos) << "the card played other bytes than the ring holds";
}

TEST(SoundBlasterPlay, CountingRulesOfTheHandlers) {
    struct Case {
        PlayOptions options;
        const char* expected;
    } cases[] = {
        // the timer tick alone acknowledges the card and counts
        {{{}, 1, 0, false}, "1:1 2:0 3:1 4:0 5:1 | 5 delivered 0 in service 0000 masks B89D | masks B89D"},
        {{{}, 0, 0, false}, "1:1 2:0 3:1 4:0 5:1 | 5 delivered 0 in service 0000 masks B89D | masks B89D"},
        // only interrupts whose status shows a DMA interrupt count
        {{{}, 0, 1, false}, "1:1 2:0 3:1 4:0 5:1 | 5 delivered 5 in service 0000 masks 989D | masks B89D"},
        // line 10: vector 72h, mask port A1h, end of interrupt to both controllers
        {{{{"VPC_BLASTER", "A220 I10 D1 H5"}, {"VPC_SB_IRQS", "10"}}, 1, 1, false},
         "1:1 2:0 3:1 4:0 5:1 | 5 delivered 5 in service 0000 masks B899 | masks B89D"},
        // after a single-cycle block the stalled count reports the other half
        // once more, which counts only where the halves are verified
        {{{}, 1, 1, false, 0}, "1:1 2:0 | 2 delivered 1 in service 0000 masks 989D | masks B89D"},
        {{{}, 0, 1, false, 0}, "1:1 | 1 delivered 1 in service 0000 masks 989D | masks B89D"},
        // the last block is marked played on the second counted half after
        // the end request; the card leaves auto-init when the last block
        // starts and stops behind it (the stalled count then shows the
        // other half once more)
        {{{}, 1, 1, true}, "1:1 2:0 3:1L 4:0L | 4 delivered 3 in service 0000 masks 989D | masks B89D"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = PlayRing(c.options, harness::TempDir() + "/card.wav");
        EXPECT_EQ(o.notes, c.expected) << "VERIFYDMACYCLING " << int(c.options.verify) << " HOOKSOUNDIRQ "
                                       << int(c.options.hook) << o.errors;
        EXPECT_EQ(harness::ReportNumber(o.report, "sb_irqs_blocked"), 0);
    }
}

// Compares vectors and masks before, during and after hooking. The timer vector is taken over in
// all cases, while the card's vector depends on the hook setting and on a valid line. With a
// DigPak driver the vector is taken over but the mask is left alone.
TEST(SoundBlasterHandlers, HookAndUnhookRestoreVectorsAndMasks) {
    struct Case {
        uint8_t line, hook, useDigPak;
        bool unmaskFirst;
        const char* expected;  // while hooked | after unhooking
    } cases[] = {
        {5, 1, 0, false, "card 1 unmasked 1 timer 1 | vector 1 mask 1 timer 1"},
        {5, 1, 0, true, "card 1 unmasked 0 timer 1 | vector 1 mask 1 timer 1"},  // stays unmasked
        {10, 1, 0, false, "card 1 unmasked 1 timer 1 | vector 1 mask 1 timer 1"},
        {5, 0, 0, false, "card 0 unmasked 0 timer 1 | vector 1 mask 1 timer 1"},
        {7, 1, 1, false, "card 1 unmasked 0 timer 1 | vector 1 mask 1 timer 1"},
        {16, 1, 0, false,
         "card 0 unmasked 0 timer 1 | vector 1 mask 1 timer 1"
         "Error - IRQ 16 is not an interrupt line (0..15): the card's interrupt is not used. Check the BLASTER "
         "variable.\r\n"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            Settings.HookSoundIrq = c.hook;
            Settings.UseDigPak = c.useDigPak;
            uint8_t line = c.line < 16 ? c.line : 5;
            uint8_t vector = (uint8_t)(line < 8 ? 8 + line : 0x70 + line - 8);
            uint16_t maskPort = line < 8 ? 0x21 : 0xA1;
            uint8_t bit = (uint8_t)(1 << (line & 7));
            // Must come before the old mask is read. The line then counts as open already, so
            // hooking reports no change and unhooking must leave it open.
            if (c.unmaskFirst) OutPortB(maskPort, (uint8_t)(InPortB(maskPort) & ~bit));
            FarPtr oldVector = GetVector(vector), oldTimer = GetVector(8);
            uint8_t oldMask = InPortB(maskPort);
            auto same = [](FarPtr a, FarPtr b) { return a.seg == b.seg && a.off == b.off; };
            HookInterrupts(c.line);
            harness::Note(std::string("card ") + (same(GetVector(vector), HandlerAddress(SoundIrqHandler)) ? "1" : "0") +
                          " unmasked " + ((oldMask & bit) && !(InPortB(maskPort) & bit) ? "1" : "0") + " timer " +
                          (same(GetVector(8), HandlerAddress(TimerTickHandler)) ? "1" : "0"));
            UnhookInterrupts();
            harness::Note(std::string(" | vector ") + (same(GetVector(vector), oldVector) ? "1" : "0") + " mask " +
                          (InPortB(maskPort) == oldMask ? "1" : "0") + " timer " +
                          (same(GetVector(8), oldTimer) ? "1" : "0"));
        });
        EXPECT_EQ(o.notes + o.dosOut, c.expected) << "line " << int(c.line) << o.errors;
    }
}

TEST(SoundBlasterHandlers, StallRuleOfCurrentHalf) {
    struct Case {
        uint16_t dma8, dma16;
        uint16_t flipFlop, count;
        uint32_t startTick;
    } cases[] = {
        {1, 5, 0xD8, 0xC6, 1000},
        {1, 5, 0xD8, 0xC6, 0x1800AA},  // the count stops moving shortly before midnight
        {1, 1, 0x0C, 0x03, 1000},      // an 8-bit channel counts bytes
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunOnMachine([&c] {
            DisableInterrupts();  // the ticks below are set by hand
            FillCdWavHeader(1000000);
            SbCard.Port = 0x220;
            SbCard.DspMajor = 4;
            InitDMADSP(0x20000, c.dma8, c.dma16, false);
            Running = true;
            StallTicks = 9;
            auto at = [&c](uint32_t ticks) { PokeD(MakeFar(0x40, 0x6C), (c.startTick + ticks) % 0x1800B0); };
            auto count = [&c](uint16_t v) {
                OutPortB(c.flipFlop, 0);
                OutPortB(c.count, LowByte(v));
                OutPortB(c.count, HighByte(v));
            };
            std::string s;
            at(0);
            s += std::to_string(CurrentHalf());
            at(9);
            s += std::to_string(CurrentHalf());
            at(10);  // unmoved for more than StallTicks: the other half
            s += std::to_string(CurrentHalf());
            at(40);
            s += std::to_string(CurrentHalf());
            count(0xF000);  // moved, still in the first half
            s += std::to_string(CurrentHalf());
            at(41);
            s += std::to_string(CurrentHalf());
            count(0x7FF0);  // the second half
            s += std::to_string(CurrentHalf());
            Running = false;
            s += std::to_string(CurrentHalf());
            harness::Note(s);
        });
        EXPECT_EQ(o.notes, "00110010") << "channel " << c.dma16 << " from tick " << c.startTick << o.errors;
    }
}

// A tick below the remembered one is not necessarily midnight. Taken as a wrap, going from 50020
// to 40000 would look like a wait of well over a million ticks and report a stall at once. The
// wait has to restart at 40000 instead, so 40009 is still within the limit and 40010 is past it.
TEST(SoundBlasterHandlers, AClockSetBackRestartsTheStallWait) {
    harness::Outcome o = harness::RunOnMachine([] {
        DisableInterrupts();
        FillCdWavHeader(1000000);
        SbCard.Port = 0x220;
        SbCard.DspMajor = 4;
        InitDMADSP(0x20000, 1, 5, false);
        Running = true;
        StallTicks = 9;
        auto at = [](uint32_t tick) { PokeD(MakeFar(0x40, 0x6C), tick); };
        std::string s;
        at(50000);
        s += std::to_string(CurrentHalf());
        at(50020);
        s += std::to_string(CurrentHalf());
        at(40000);  // set back by the clock check: not yet stalled again
        s += std::to_string(CurrentHalf());
        at(40009);
        s += std::to_string(CurrentHalf());
        at(40010);
        s += std::to_string(CurrentHalf());
        harness::Note(s);
    });
    EXPECT_EQ(o.notes, "01001") << o.errors;
}

// Function 1681h of interrupt 2Fh enters a Windows critical section. The three calls are made
// directly and do not pass through the handlers, so WinCritDepth is set to match them. Unhooking
// must leave as many sections as it counts, or Windows would stay locked; the report confirms a
// depth of 0.
TEST(SoundBlasterHandlers, UnlockingWindowsCountsDownTheOpenSections) {
    harness::Outcome o = harness::RunOnMachine([] {
        HookInterrupts(5);
        for (int i = 0; i < 3; i++) {
            Regs r = {};
            r.ax = 0x1681;
            Interrupt(0x2F, r);
        }
        WinCritDepth = 3;
        UnhookInterrupts();
        harness::Note(std::to_string(WinCritDepth));
    }, {{"VPC_WINDOWS", "1"}});
    EXPECT_EQ(o.dosOut,
              "\runlocking windows... 3\runlocking windows... 2\runlocking windows... 1 ...done\r\n");
    EXPECT_EQ(o.notes, "0");
    EXPECT_EQ(harness::ReportNumber(o.report, "windows_critical_depth"), 0);
}

// A last block that waits for the card to stop belongs to the running
// output: a timer tick that finds the output stopped (as it would right
// after the stop key, with the block still deferred) counts the change of
// half but starts nothing, and the output stays stopped for the next run.
TEST(SoundBlasterHandlers, ATickThatFindsTheOutputStoppedStartsNoDeferredBlock) {
    harness::Outcome o = harness::RunOnMachine([] {
        FarPtr ring = {0, 0};
        SetUpDirectOutput(ring, nullptr);
        PlayLastBlock(1000);  // before the start: deferred until the card stops
        EndRequested = 1;
        Running = false;      // the stop has begun
        LastHalf = 1;         // the tick sees the change to half 0,
        LastBlockHalf = 0;    // the half of the last block
        vpc::SbClearDspBytes();
        DisableInterrupts();
        TimerTickHandler();
        EnableInterrupts();
        harness::Note(std::to_string(HalvesPlayed) + " [" + DspBytes() + "]" + (Running ? " running" : ""));
        StopOutput();
        UnhookInterrupts();
        FreeDmaBuffer(ring);
    });
    EXPECT_EQ(o.notes, "1 []") << o.errors;
}

// On a driver path the card's handler chains to the driver's own, which ends
// the interrupt. The path has no interrupt status to read: an interrupt or a
// timer tick counts a half only where the half the driver plays has changed,
// also without VERIFYDMACYCLING. A spurious interrupt is not served at all.
TEST(SoundBlasterHandlers, DriverPathCountsChangesOfHalfAndIgnoresASpuriousOne) {
    harness::Outcome o = harness::RunOnMachine([] {
        static int oldHandlerCalls;
        oldHandlerCalls = 0;
        vpc::NativeVector(
            0x0D,
            [](Regs&) {
                oldHandlerCalls++;
                vpc::PortOut(0x20, 0x65);
            },
            "driver's IRQ 5 handler");
        Settings.UseDigPak = 2;
        Settings.VerifyDmaCycling = 0;
        FarPtr state = HeapAlloc(16);
        FillBytes32(state, 16, 0);
        SoundDriver.DriverState = state;
        HookInterrupts(5);
        OutPortB(0x21, (uint8_t)(InPortB(0x21) & ~0x20));
        Running = true;
        LastHalf = CurrentHalf();
        auto counters = [] {
            return std::to_string(HalvesPlayed) + " " + std::to_string(WinCritDepth) + " " + std::to_string(oldHandlerCalls);
        };
        auto interrupt = [] {
            DisableInterrupts();
            vpc::PulseIrq(5);
            EnableInterrupts();
        };
        SoundIrqHandler();  // not in service at the controller
        std::string s = counters();
        interrupt();  // the driver still plays the first half
        s += " | " + counters();
        PokeB(FarAdd(state, 8), 1);
        interrupt();
        s += " | " + counters();
        uint32_t ticksBefore = BiosTickCount();
        vpc::Spend(vpc::kSecond);
        uint32_t ticks = BiosTickCount() - ticksBefore;
        s += " | " + std::to_string(HalvesPlayed) + (ticks >= 18 ? " after ticks" : " few ticks");
        PokeB(FarAdd(state, 8), 0);
        vpc::Spend(vpc::kSecond / 10);
        s += " | " + std::to_string(HalvesPlayed);
        Running = false;
        UnhookInterrupts();
        harness::Note(s);
    });
    EXPECT_EQ(o.notes, "0 0 0 | 0 1 1 | 1 2 2 | 1 after ticks | 2") << o.errors;
}

// The handler may keep the interrupted stack only if it is the program's own. From segment 2000h
// the callback runs on 2000h; from 0070h it runs on the private stack at 1010h, and the
// interrupted code must find 0070h again afterwards.
TEST(SoundBlasterHandlers, OnlyAForeignStackIsLeftForThePrivateOne) {
    harness::Outcome o = harness::RunOnMachine([] {
        static std::string seen;
        ProgramStackSegment = 0x2000;
        FeedCallback = [] {
            // The size limit keeps further ticks from growing the text without end.
            if (seen.size() < 20) seen += Hex(CurrentStackSegment(), 4) + " ";
        };
        HookInterrupts(5);
        vpc::SetStackSegment(0x2000);  // the program's own stack
        uint32_t t = BiosTickCount();
        // Waits for the tick count to change. The timer interrupt that changes it also runs the
        // callback, which records the stack in use for this half of the test.
        while (BiosTickCount() == t) {
        }
        seen += "| ";
        vpc::SetStackSegment(0x0070);  // DOS's stack
        t = BiosTickCount();
        while (BiosTickCount() == t) {
        }
        // The callback is removed before unhooking, so that no later tick can add to the text
        // while the result is put together.
        FeedCallback = nullptr;
        UnhookInterrupts();
        harness::Note(seen + Hex(CurrentStackSegment(), 4));
    });
    EXPECT_EQ(o.notes, "2000 | 1010 0070") << o.errors;
}
