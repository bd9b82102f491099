// The host program: the system on a fresh virtual PC, the command line
// passed in through the PSP, the exit code passed out. A few options of the
// host program itself (--help, ...) are read first and never reach the DOS
// program; every other argument does, unchanged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../src/cdrom/cdrom.h"
#include "machine.h"

namespace {

constexpr const char* kVersion = "v1.0i";  // as the program's banner says

// ---- --toc: the disc's table of contents as the drive reports it ----

std::string tocText;
int tocExit = 0;

std::string Msf(uint32_t frames) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60, frames % 75);
    return buf;
}

// Runs on the machine: asks the CD drive through MSCDEX, as the program
// does, for the disc's tracks and lead-out.
void TocEntry() {
    HeapInit();
    InitCdAccess();
    if (!CheckMscdex(false)) {
        tocText = "vpc: --toc: MSCDEX is not installed (VPC_MSCDEX=absent)\n";
        tocExit = 3;
        return;
    }
    char drive[8];
    snprintf(drive, sizeof drive, "%c:", 'A' + SelectedDrive);
    uint8_t lowest = 0, highest = 0;
    RedBook leadOut;
    CdAudioDiskInfo(lowest, highest, leadOut);
    if (RequestStatus & StatusError) {
        char buf[96];
        snprintf(buf, sizeof buf, "Drive %s holds no disc it can read (request status %04Xh)\n", drive,
                 (unsigned)RequestStatus);
        tocText = buf;
        tocExit = 1;
        return;
    }
    uint32_t end = MsfToFrames(leadOut.Minute, leadOut.Second, leadOut.Frame);
    uint32_t starts[100] = {};
    uint8_t controls[100] = {};
    for (int t = lowest; t <= highest && t <= 99; t++) {
        RedBook start;
        CdAudioTrackInfo((uint8_t)t, start, controls[t]);
        if (RequestStatus & StatusError) {
            tocText = "vpc: --toc: the drive refused the information of track " + std::to_string(t) + "\n";
            tocExit = 3;
            return;
        }
        starts[t] = MsfToFrames(start.Minute, start.Second, start.Frame);
    }
    char line[96];
    snprintf(line, sizeof line, "Drive %s tracks %u to %u\n", drive, lowest, highest);
    tocText = line;
    tocText += "track  type   start     length\n";
    for (int t = lowest; t <= highest && t <= 99; t++) {
        uint32_t next = t < highest ? starts[t + 1] : end;
        snprintf(line, sizeof line, "%5d  %-5s  %s  %s\n", t, (controls[t] & 0x40) ? "data" : "audio",
                 Msf(starts[t]).c_str(), Msf(next > starts[t] ? next - starts[t] : 0).c_str());
        tocText += line;
    }
    snprintf(line, sizeof line, "lead-out      %s\n", Msf(end).c_str());
    tocText += line;
}

int Toc(const char*) {
    // Only the drive is asked: no audio file, report or screen dump is
    // written, and the terminal is left alone.
    unsetenv("VPC_REPORT");
    unsetenv("VPC_SCREEN");
    vpc::Overrides quiet = [](const char* name) -> std::string {
        if (strcmp(name, "VPC_AUDIO") == 0) return "null";
        if (strcmp(name, "VPC_TERMINAL") == 0 || strcmp(name, "VPC_ECHO") == 0) return "0";
        if (strcmp(name, "VPC_SPEED") == 0) return "fast";
        return "";
    };
    vpc::RunProgram(TocEntry, "", quiet);
    fputs(tocText.c_str(), tocExit == 3 ? stderr : stdout);
    return tocExit;
}

int Version(const char*) {
    printf("Vessiko %s (host build: the DOS program on a virtual PC)\n", kVersion);
    return 0;
}

// The options of the host program, each a whole argument.
struct HostOption {
    const char* name;
    const char* help;
    int (*run)(const char* self);  // its exit code: the program does not run
};

int HelpOption(const char* self);

const HostOption kHostOptions[] = {
    {"--help", "this text", HelpOption},
    {"--version", "the program's version", Version},
    {"--toc", "the table of contents of the disc in the drive (VPC_CD), as the drive reports it", Toc},
};

int HelpOption(const char* self) {
    const char* slash = strrchr(self, '/');
    if (slash) self = slash + 1;
    printf(
        "Usage: %s [ARGUMENT...]\n"
        "Plays the tracks of an audio CD digitally: the DOS program Vessiko %s on a virtual PC.\n"
        "\n"
        "Each argument is one play run: a track (3), a range (3-7; 7-3 plays from 7 to the end;\n"
        "$A is track 10), or a setting of VESKO.Cfg (-CCM=0, /POSERRORPROTECTION=4), which also\n"
        "starts a run of the whole disc. Without arguments the whole disc plays. Any key stops\n"
        "the current run; F1..F12 (Shift+F1..F12 to lower) work the mixer; Ctrl+C ends the machine.\n"
        "\n"
        "Options of this host program (not passed to the DOS program):\n",
        self, kVersion);
    for (const HostOption& o : kHostOptions) printf("  %-12s%s\n", o.name, o.help);
    printf(
        "\n"
        "The main settings of the machine (environment variables; README.md lists them all):\n"
        "  VPC_CD=PATH.cue|demo|none  the disc in the drive: a cue sheet, the built-in demo disc\n"
        "                             or none (default demo)\n"
        "  VPC_AUDIO=ITEMS            where the sound card's output goes: wav:PATH, device (the\n"
        "                             default sound device), device:NAME (an ALSA device), both as\n"
        "                             device,wav:PATH, or null; default: the sound device when run\n"
        "                             at a terminal, else null\n"
        "  VPC_SPEED=fast|realtime|N  the machine's pace: as fast as it can, real time, or N times\n"
        "                             real time; default: realtime at a terminal, else fast (a live\n"
        "                             sound device sets the pace itself)\n"
        "  VPC_KEYS=SECONDS=KEY,...   keys typed at those times (2.5=F1,3=Shift+F3,9=Esc) instead\n"
        "                             of the terminal's\n"
        "  VPC_REPORT=PATH            a JSON report of what the machine observed, written at exit\n"
        "\n"
        "Exit codes: the DOS program's (0, 1, or a run-time error number), 3 for a fault of the\n"
        "machine (a bad setting or disc image), with one line \"vpc: ...\" on standard error.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        for (const HostOption& o : kHostOptions)
            if (strcmp(argv[i], o.name) == 0) return o.run(argv[0]);
    std::string tail;
    for (int i = 1; i < argc; i++) {
        tail += " ";
        tail += argv[i];
    }
    if (tail.size() > 126) vpc::MachineError("the command line is longer than DOS allows (126 characters)");
    vpc::KeepConsoleTranscript(false);  // the screen goes to standard output as it is written
    vpc::RunResult r = vpc::RunProgram(ProgramMain, tail);
    return r.exitCode;
}
