// DIG.INI: an input is the file's bytes. The program reads it, loads the
// driver it names (beside it: SB16.DIG, a working AIL 3 driver, and
// SOUNDRV.COM, a DigPak driver, so that a wrong choice shows) and brings the
// driver up and down again. Whatever the file says, the machine never ends
// with a machine error: a named file that is no AIL 3 driver is not entered.
#include <string>

#include "fuzz.h"
#include "src/config/settings.h"
#include "src/sounddriver/sounddriver.h"
#include "tools/driverimage.h"

namespace {

std::string driverDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    driverDir = fuzz::ScratchDir() + "/program";
    mkdir(driverDir.c_str(), 0755);
    driverimage::Ail3Spec spec;
    spec.table.push_back(driverimage::AilConfig{0x220, 5, 1, 5});
    if (!driverimage::Save(driverDir + "/SB16.DIG", driverimage::Ail3(spec)) ||
        !driverimage::Save(driverDir + "/SOUNDRV.COM", driverimage::DigPak()))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(fuzz::ScratchDir() + "/DIG.INI", data, size);
    std::string error;
    bool ok = fuzz::RunOnVirtualPc(
        [] {
            ResetSettings();
            Settings.UseDigPak = 2;
            LoadSoundDriver();
            InitSoundDriver();
            ReleaseSoundDriver();
            UnloadSoundDriver();
            if (SoundDriver.Loaded || SoundDriver.Initialised) fuzz::Broken("the driver outlives its unload");
        },
        {{"VPC_DRIVE_C", fuzz::ScratchDir()}, {"VPC_PROGRAM_DIR", driverDir}, {"VPC_PATH", "C:\\NOWHERE"}}, "", &error);
    if (!ok) fuzz::Broken("machine error: " + error);
    return 0;
}
