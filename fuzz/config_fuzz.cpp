// The configuration file VESKO.Cfg and the setting switches, read by the
// program through DOS on the virtual PC. An input is the file's bytes, a NUL,
// and the command tail (its switches). The reader never ends the machine and
// leaves every field inside its key's range.
#include <string>

#include "fuzz.h"
#include "src/config/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::ScratchDir();
    const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
    size_t fileBytes = nul ? (size_t)(nul - data) : size;
    fuzz::WriteFile(dir + "/VESKO.CFG", data, fileBytes);
    std::string tail = nul ? std::string((const char*)nul + 1, size - fileBytes - 1) : std::string();
    if (tail.size() > 126 || tail.find_first_of(std::string("\r\0", 2)) != std::string::npos) return 0;
    if (!tail.empty()) tail = " " + tail;
    std::string error;
    bool ok = fuzz::RunOnVirtualPc(
        [] {
            ResetSettings();
            LoadSettings("VESKO.Cfg");
            const SettingsRecord& s = Settings;
            if (s.MasterVolume > 15) fuzz::Broken("MASTERVOLUME above 15");
        },
        {{"VPC_DRIVE_C", dir}, {"VPC_PROGRAM_DIR", dir}, {"VPC_PATH", "C:\\"}}, tail, &error);
    if (!ok) fuzz::Broken("machine error: " + error);
    return 0;
}
