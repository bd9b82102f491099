// Windows in enhanced mode, as far as a DOS program in a DOS box sees it:
// INT 2Fh 1680h releases the time slice, 1681h/1682h begin and end a critical
// section. Present only with VPC_WINDOWS=1; otherwise AH=16h goes unanswered
// and the registers come back unchanged, as under plain DOS.
#include "devices.h"
#include "idle.h"
#include "machine.h"

namespace vpc {

namespace {

struct WindowsState {
    bool present = false;
    Nanos slice = kMilli;  // what other virtual machines take of a released slice
    long criticalDepth = 0;
    uint64_t sliceReleases = 0;
    uint64_t criticalEntered = 0;
};

WindowsState win;

bool Multiplex16(Regs& r) {
    if (!win.present) return false;
    switch (LowByte(r.ax)) {
        case 0x80:
            win.sliceReleases++;
            r.ax = 0x1600;
        {
            // While other virtual machines run, Windows still reflects the
            // box's hardware interrupts into it, as if interrupts were on.
            bool wasOn = InterruptsEnabled();
            SetInterruptsEnabled(true);
            Spend(win.slice);
            SetInterruptsEnabled(wasOn);
        }
            return true;
        case 0x81:
            win.criticalDepth++;
            win.criticalEntered++;
            return true;
        case 0x82:
            if (win.criticalDepth > 0) win.criticalDepth--;
            return true;
        default:
            return false;
    }
}

}  // namespace

void WindowsInstall() {
    win = WindowsState();
    CountInIdlePasses(&win.sliceReleases);
    win.present = Setting("VPC_WINDOWS", "0") == "1";
    long ms = SettingInt("VPC_WINDOWS_SLICE", 1, 0, 60000);
    win.slice = (Nanos)ms * kMilli;
    RegisterMultiplex(0x16, Multiplex16);
}

void WindowsReport() {
    if (!win.present) return;
    ReportCounter("windows_critical_depth", (uint64_t)win.criticalDepth);
    ReportCounter("windows_critical_entered", win.criticalEntered);
    ReportCounter("windows_slice_releases", win.sliceReleases);
}

}  // namespace vpc
