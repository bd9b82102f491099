// The host program: the system on a fresh virtual PC, the command line
// passed in through the PSP, the exit code passed out. The options of the
// host program itself (--help, ...) and a cue sheet named as an argument
// (the disc) are read first and never reach the DOS program; track
// arguments and settings do, unchanged (command_line.cpp).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../src/cdrom/cdrom.h"
#include "command_line.h"
#include "devices.h"
#include "disc.h"
#include "machine.h"

namespace {

constexpr const char* kVersion = "v1.0i";  // as the program's banner says

// A signal ended the machine, its outputs in place: the process ends by it
// too, so that the shell sees what ended it.
void EndBySignal(int sig) {
    fflush(nullptr);
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---- --toc: the disc's table of contents as the drive reports it ----

std::string tocText;
int tocExit = 0;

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
    // The sheet's CD-TEXT, which MSCDEX does not report, from the disc itself.
    const vpc::Disc* disc = vpc::DiscInDrive(SelectedDrive);
    bool titled = false;
    if (disc) {
        if (!disc->Title().empty()) tocText += "title      " + disc->Title() + "\n";
        if (!disc->Performer().empty()) tocText += "performer  " + disc->Performer() + "\n";
        for (const vpc::DiscTrack& t : disc->Tracks()) titled = titled || !vpc::TrackText(*disc, t.number).empty();
    }
    tocText += titled ? "track  type   start     length    title\n" : "track  type   start     length\n";
    for (int t = lowest; t <= highest && t <= 99; t++) {
        uint32_t next = t < highest ? starts[t + 1] : end;
        snprintf(line, sizeof line, "%5d  %-5s  %s  %s", t, (controls[t] & 0x40) ? "data" : "audio",
                 vpc::MsfText(starts[t]).c_str(), vpc::MsfText(next > starts[t] ? next - starts[t] : 0).c_str());
        tocText += line;
        std::string text = titled ? vpc::TrackText(*disc, t) : "";
        tocText += (text.empty() ? "" : "  " + text) + "\n";
    }
    snprintf(line, sizeof line, "lead-out      %s\n", vpc::MsfText(end).c_str());
    tocText += line;
}

int Toc() {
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
    vpc::RunResult r = vpc::RunProgram(TocEntry, "", quiet);
    if (r.signal) EndBySignal(r.signal);
    fputs(tocText.c_str(), tocExit == 3 ? stderr : stdout);
    return tocExit;
}

int Version() {
    printf("Vessiko %s (host build: the DOS program on a virtual PC)\n", kVersion);
    return 0;
}

const char* ProgramName(const char* self) {
    const char* slash = strrchr(self, '/');
    return slash ? slash + 1 : self;
}

// At most 80 columns and a screen's height.
void Usage(FILE* out, const char* self) {
    fprintf(out,
            "Usage: %s [ALBUM.cue] [TRACKS...] [-KEY=VALUE...]\n"
            "Plays a CD image digitally: the DOS program Vessiko %s on a virtual PC.\n"
            "\n"
            "  %s album.cue 3 5-7   plays track 3 to the end, then tracks 5 to 7\n"
            "Each TRACKS argument is one play run: 3, a range 3-7 (7-3 plays from 7 to the\n"
            "end), $A (track 10); none plays the whole disc. -KEY=VALUE or /KEY=VALUE sets a\n"
            "key of VESKO.Cfg (-CCM=0). Without a cue sheet the built-in demo disc plays.\n"
            "Any key stops the run; F1..F12 (Shift to lower) work the mixer; Ctrl+C ends.\n"
            "\n"
            "  -h, --help, /?  this text           --version  the program's version\n"
            "  --toc           the disc's table of contents, as the drive reports it\n"
            "\n"
            "Machine settings (environment variables; README.md lists them all):\n"
            "  VPC_CD=PATH.cue|demo|none  the disc, where no ALBUM.cue argument names it\n"
            "  VPC_AUDIO=ITEMS  the card's output: wav:PATH, device, device:NAME (ALSA),\n"
            "                   device,wav:PATH or null; default: the sound device when\n"
            "                   standard input is a terminal, else null\n"
            "  VPC_SPEED=fast|realtime|N  the pace (default: real time when playing live)\n"
            "  VPC_KEYS=SECONDS=KEY,...   keys typed at those times (2.5=F1,9=Esc)\n"
            "  VPC_REPORT=PATH  a JSON report of what the machine observed\n"
            "\n"
            "Exit codes: the DOS program's (0, 1, a run-time error number); 2 for a bad\n"
            "command line; 3 for a fault of the machine, with one line \"vpc: ...\".\n",
            ProgramName(self), kVersion, ProgramName(self));
}

}  // namespace

int main(int argc, char** argv) {
    vpc::CommandLine c = vpc::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    const char* self = ProgramName(argv[0]);
    if (!c.error.empty()) {
        fprintf(stderr, "%s: %s\n\n", self, c.error.c_str());
        Usage(stderr, argv[0]);
        return 2;
    }
    if (c.option == vpc::CommandLine::Option::Help) {
        Usage(stdout, argv[0]);
        return 0;
    }
    if (c.option == vpc::CommandLine::Option::Version) return Version();
    // The first drive's disc: VPC_CD, or the drive's own setting.
    std::string driveSetting = std::string("VPC_CD_") + (char)('A' + vpc::CdDriveNumbers()[0]);
    const char* named = getenv("VPC_CD") && *getenv("VPC_CD") ? "VPC_CD" : nullptr;
    if (getenv(driveSetting.c_str()) && *getenv(driveSetting.c_str())) named = driveSetting.c_str();
    if (!c.disc.empty()) {
        if (named) {
            fprintf(stderr, "%s: the disc is named twice, %s and %s=%s; give one of them\n", self, c.disc.c_str(),
                    named, getenv(named));
            return 2;
        }
        setenv(driveSetting.c_str(), c.disc.c_str(), 1);
    } else if (!named && c.option == vpc::CommandLine::Option::None && isatty(STDIN_FILENO) &&
               isatty(STDERR_FILENO)) {
        fprintf(stderr, "%s: playing the built-in demo disc; to play your own: %s ALBUM.cue [TRACKS...]\n", self,
                self);
    }
    if (c.option == vpc::CommandLine::Option::Toc) return Toc();
    std::string tail;
    for (const std::string& a : c.programArgs) tail += " " + a;
    if (tail.size() > 126) vpc::MachineError("the command line is longer than DOS allows (126 characters)");
    vpc::KeepConsoleTranscript(false);  // the screen goes to standard output as it is written
    vpc::RunResult r = vpc::RunProgram(ProgramMain, tail);
    if (r.signal) EndBySignal(r.signal);
    return r.exitCode;
}
