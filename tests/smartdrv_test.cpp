// SmartDrv suspension around the play runs, against the virtual SmartDrv.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "src/diskcache/smartdrv.h"

namespace {

std::string FinalDrives(const std::string& report) {
    std::string key = "\"smartdrv_drives\": \"";
    size_t at = report.find(key);
    if (at == std::string::npos) return "(absent)";
    at += key.size();
    return report.substr(at, report.find('"', at) - at);
}

struct SuspendCase {
    const char* drives;
    const char* suspendLine;
    const char* resumeLine;
    const char* finalState;
};

}  // namespace

TEST(SmartDrv, SuspendsWhatIsOnAndResumesExactlyThat) {
    const SuspendCase cases[] = {
        {"C=rw,D=r", "Disabling SmartDrv: c(wr) d(r) done", "Enabling SmartDrv: c(rw) d(r) done", "C=rw,D=r"},
        // SmartDrv answers for no drive.
        {"none", "Disabling SmartDrv: done", "Enabling SmartDrv: done", ""},
        // Read caching off before: only write caching comes back.
        {"C=w", "Disabling SmartDrv: c(w) done", "Enabling SmartDrv: c(w) done", "C=w"},
        {"A=,Z=r", "Disabling SmartDrv: a() z(r) done", "Enabling SmartDrv: a() z(r) done", "A=,Z=r"},
        // A drive that ignores the set subfunctions: the failure is reported,
        // the other drives go on, and resuming still asks for what was on.
        {"C=rw!,D=rw",
         "Disabling SmartDrv: c(error disabling write cacheerror disabling read cache) d(wr) done",
         "Enabling SmartDrv: c(rw) d(rw) done", "C=rw,D=rw"},
    };
    for (const SuspendCase& c : cases) {
        harness::Outcome o = harness::RunOnMachine(
            [] {
                SuspendSmartDrv();
                harness::Note(std::to_string(SmartDrvSavedStatus[2]) + " " + std::to_string(SmartDrvSavedStatus[4]));
                ResumeSmartDrv();
            },
            {{"VPC_SMARTDRV", c.drives}});
        EXPECT_EQ(o.dosOut, std::string(c.suspendLine) + "\r\n" + c.resumeLine + "\r\n") << c.drives << o.errors;
        EXPECT_EQ(FinalDrives(o.report), c.finalState) << c.drives;
        EXPECT_EQ(harness::ReportNumber(o.report, "smartdrv_flushes"), 1);
        EXPECT_EQ(harness::ReportNumber(o.report, "smartdrv_resets"), 1);
        // Drive E is never listed: its FFh answer leaves it without a saved status.
        EXPECT_EQ(o.notes.substr(o.notes.find(' ')), " 255") << c.drives;
    }
}

TEST(SmartDrv, WhileSuspendedTheCachesAreOff) {
    harness::Outcome o = harness::RunOnMachine(
        [] {
            SuspendSmartDrv();
            harness::Note(std::to_string(SmartDrvDriveCache(2, SmartDrvQuery)) + " " +
                          std::to_string(SmartDrvDriveCache(3, SmartDrvQuery)));
        },
        {{"VPC_SMARTDRV", "C=rw,D=r"}});
    EXPECT_EQ(o.notes, "192 192");  // read and write caching off on both
    EXPECT_EQ(FinalDrives(o.report), "C=,D=");
}

TEST(SmartDrv, ResumingDecidesFromTheSavedStatusOnly) {
    // Never suspended: nothing saved, nothing changed.
    harness::Outcome o = harness::RunOnMachine([] { ResumeSmartDrv(); }, {{"VPC_SMARTDRV", "C=rw"}});
    EXPECT_EQ(o.dosOut, "Enabling SmartDrv: done\r\n");
    EXPECT_EQ(FinalDrives(o.report), "C=rw");

    // Caches that were on and now refuse to come back.
    o = harness::RunOnMachine(
        [] {
            SmartDrvSavedStatus[2] = 0x00;
            ResumeSmartDrv();
        },
        {{"VPC_SMARTDRV", "C=!"}});
    EXPECT_EQ(o.dosOut, "Enabling SmartDrv: c(error enabling read cacheerror enabling write cache) done\r\n");

    // Without SmartDrv neither prints anything.
    o = harness::RunOnMachine([] {
        SuspendSmartDrv();
        ResumeSmartDrv();
    });
    EXPECT_EQ(o.dosOut, "");
}

