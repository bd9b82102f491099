// VPC_KEYS and the other machine settings. An input is lines NAME=VALUE for
// the settings below; the machine is built from them, the program finds the
// CD drive and reads the disc's table of contents and the CMOS clock, and
// two seconds of virtual time pass (keys fall due, the drive works). A value
// the machine refuses is a machine error, which is one outcome; undefined
// behaviour, a crash or a hang is a finding. VPC_SPEED reaches the machine
// only when it must refuse it or when it runs at least 100 times real time:
// a slow pace would only make the fuzzer wait. A setting with an empty value
// is a setting not given (as the shell's NAME= command clears it): the
// machine must end the same way without it.
#include <string>

#include "fuzz.h"
#include "src/cdrom/cdrom.h"
#include "vpc/machine.h"

namespace {

const char* const kSettings[] = {
    "VPC_KEYS",       "VPC_CLOCK",        "VPC_CMOS_AHEAD",  "VPC_CMOS_STUCK", "VPC_CMOS_MODE",   "VPC_SEED",
    "VPC_CD",         "VPC_CD_SPEED",     "VPC_CD_SEEK",     "VPC_CD_JITTER",  "VPC_CD_BAD",      "VPC_CD_CHANGED",
    "VPC_CD_PLAYING", "VPC_CD_DRIVES",    "VPC_CD_BUFFER",   "VPC_CD_TAIL_BAD", "VPC_CD_SEEKING", "VPC_CD_DRIVERS",
    "VPC_MSCDEX",     "VPC_MEMORY",       "VPC_WINDOWS",     "VPC_WINDOWS_SLICE", "VPC_BLASTER",  "VPC_PATH",
    "VPC_LOCKED",     "VPC_DIGPAK",       "VPC_DIGPAK_PARAMS", "VPC_SB_DSP",   "VPC_SB_PORT",     "VPC_SB_IRQS",
    "VPC_SB_DMAS",    "VPC_SMARTDRV",     "VPC_SB_BUSY",     "VPC_SB_NEW_BLOCK", "VPC_SPEED",
    "VPC_CPU_MIPS",   "VPC_CD_PARTIAL_SECTOR", "VPC_CD_FAIL_STICKS", "VPC_CD_FAILED_TRANSFER",
};

// VPC_SPEED: fast, realtime or a factor from 0.001 to 1000 written whole
// (empty: not given, the machine's own pace).
bool SpeedRefused(const std::string& v, double& factor) {
    factor = 0;
    if (v.empty() || v == "fast" || v == "realtime") return false;
    char* end = nullptr;
    factor = strtod(v.c_str(), &end);
    return *end || !(factor >= 0.001 && factor <= 1000);
}

// How the machine ends with these settings: ran, or the machine error.
std::string Outcome(const std::map<std::string, std::string>& settings, bool& ran) {
    std::string error;
    ran = fuzz::RunOnVirtualPc(
        [] {
            InitCdAccess();
            ReadToc();
            for (uint8_t reg : {0, 2, 4, 6, 7, 8, 9, 0x0A, 0x0B, 0x32}) {
                OutPortB(0x70, reg);
                InPortB(0x71);
            }
            vpc::Spend(2 * vpc::kSecond);
        },
        settings, "", &error);
    return error;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    setenv("VPC_CD", "demo", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text((const char*)data, size);
    std::map<std::string, std::string> settings;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || line.find('\0') != std::string::npos) continue;
        std::string name = line.substr(0, eq);
        for (const char* known : kSettings)
            if (name == known) settings[name] = line.substr(eq + 1);
    }
    auto cd = settings.find("VPC_CD");  // the built-in disc or none: no host paths
    if (cd != settings.end() && cd->second != "demo" && cd->second != "none") settings.erase(cd);
    bool mustRefuse = false;
    auto speed = settings.find("VPC_SPEED");
    if (speed != settings.end()) {
        double factor;
        mustRefuse = SpeedRefused(speed->second, factor);
        if (!mustRefuse && !speed->second.empty() && speed->second != "fast" && factor < 100) settings.erase(speed);
    }
    bool ran;
    std::string error = Outcome(settings, ran);
    if (ran && mustRefuse) fuzz::Broken("VPC_SPEED=" + settings["VPC_SPEED"] + " was taken");
    std::map<std::string, std::string> given;
    for (const auto& s : settings)
        if (!s.second.empty()) given.insert(s);
    if (given.size() != settings.size()) {
        bool ranGiven;
        std::string errorGiven = Outcome(given, ranGiven);
        if (ranGiven != ran || errorGiven != error)
            fuzz::Broken("an empty setting is not the same as none: '" + error + "' with it, '" + errorGiven +
                         "' without");
    }
    return 0;
}
