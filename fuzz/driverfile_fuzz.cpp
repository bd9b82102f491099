// The sound driver files. An input's first byte chooses the kind (even: an
// AIL 3 driver SB16.DIG named by DIG.INI, odd: the DigPak driver SOUNDRV.COM)
// and the rest is the file. The program loads, initialises, releases and
// unloads it; the virtual PC's driver models read the file when it is
// entered. A file the models do not know is a machine error (a real PC would
// run into it), anything else must keep the machine sound.
#include <string>

#include "fuzz.h"
#include "src/config/settings.h"
#include "src/sounddriver/sounddriver.h"

namespace {

std::string driverDir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    driverDir = fuzz::ScratchDir() + "/program";
    mkdir(driverDir.c_str(), 0755);
    const char ini[] = "DRIVER SB16.DIG\r\n";
    fuzz::WriteFile(fuzz::ScratchDir() + "/DIG.INI", ini, sizeof ini - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool ail;
    ail = (data[0] & 1) == 0;
    unlink((driverDir + "/SB16.DIG").c_str());
    unlink((driverDir + "/SOUNDRV.COM").c_str());
    fuzz::WriteFile(driverDir + (ail ? "/SB16.DIG" : "/SOUNDRV.COM"), data + 1, size - 1);
    fuzz::RunOnVirtualPc(
        [] {
            ResetSettings();
            Settings.UseDigPak = ail ? 2 : 1;
            Settings.LoadDigPak = 1;
            LoadSoundDriver();
            InitSoundDriver();
            ReleaseSoundDriver();
            UnloadSoundDriver();
            if (SoundDriver.Loaded || SoundDriver.Initialised) fuzz::Broken("the driver outlives its unload");
        },
        {{"VPC_DRIVE_C", fuzz::ScratchDir()}, {"VPC_PROGRAM_DIR", driverDir}, {"VPC_PATH", "C:\\NOWHERE"}}, "");
    return 0;
}
