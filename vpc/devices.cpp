// The core devices of devices.h: installs them on a fresh machine in order
// (PIC, timer, keyboard, CMOS, BIOS, DOS, Windows multiplex) and reports on
// them at the end of a run.
#include <stdio.h>

#include <string>

#include "clock.h"
#include "devices.h"
#include "machine.h"
#include "pic.h"

namespace vpc {

void CmosReport();
void WindowsInstall();
void WindowsReport();

namespace {

// The AT BIOS's handler for hardware interrupts nobody claimed: it ends the
// interrupt so that the line does not block lower priorities. Line 9 is
// where the bus's IRQ 2 arrives on an AT: its handler ends the interrupt at
// the slave and passes it on to INT 0Ah, the vector of IRQ 2 on the PC, whose
// handler ends it at the master (line 2, the cascade, is in service there).
void InstallUnclaimedIrqHandlers() {
    for (int line = 0; line < 16; line++) {
        if (line == 0 || line == 2) continue;  // the timer has its handler; 2 is the cascade
        uint8_t vector = (uint8_t)(line < 8 ? 0x08 + line : 0x70 + line - 8);
        if (line == 9) {
            NativeVector(vector, [](Regs&) {
                PortOut(0xA0, 0x20);
                Regs r = {};
                CallCode(MakeFar(Read16(0x0A * 4 + 2), Read16(0x0A * 4)), r);
            }, "BIOS IRQ 9 redirection");
            continue;
        }
        // As the AT BIOS does, it asks the controller first: an interrupt
        // whose line is not in service is spurious and gets no EOI.
        NativeVector(vector, [line](Regs&) {
            uint16_t command = line >= 8 ? 0xA0 : 0x20;
            PortOut(command, 0x0B);
            bool inService = (PortIn(command) >> (line & 7)) & 1;
            PortOut(command, 0x0A);
            if (!inService) {
                Write8(0x46B, 0xFF);  // the BIOS's last-interrupt byte: not a hardware interrupt
                return;
            }
            if (line >= 8) PortOut(0xA0, 0x20);
            PortOut(0x20, 0x20);
        }, "BIOS unexpected interrupt");
    }
}

}  // namespace

void InstallCore(const std::string& commandTail) {
    PicInstall();
    PitInstall();
    KeyboardInstall();
    ClockInstall();
    InstallUnclaimedIrqHandlers();
    BiosInstall();
    DosInstall(commandTail);
    WindowsInstall();
    SetStackSegment(kDataSeg);
    SetInterruptsEnabled(true);
}

void ShutdownCore() {
    KeyboardShutdown();
    BiosShutdown();
    DosShutdown();
    CmosReport();
    WindowsReport();
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", (double)Now() / kSecond);
    ReportValue("virtual_seconds", buf);
    std::string lines = "{";
    for (int line = 0; line < 16; line++) {
        if (line) lines += ", ";
        lines += "\"" + std::to_string(line) + "\": " + std::to_string(PicInterruptsDelivered(line));
    }
    ReportValue("interrupts_per_line", lines + "}");
    ReportValue("spurious_interrupts", "{\"7\": " + std::to_string(PicSpuriousInterrupts(0)) + ", \"15\": " +
                                           std::to_string(PicSpuriousInterrupts(1)) + "}");
    if (PicGlitches()) ReportCounter("irq_glitches", PicGlitches());
    ReportCounter("timer_ticks", PitTicks());
}

}  // namespace vpc
