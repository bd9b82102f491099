// Installers of the core devices, called in this order for each new machine,
// and the few cross-device facts that tests read.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "../src/platform/platform.h"

namespace vpc {

void PicInstall();
void PitInstall();
void CmosInstall();
void KeyboardInstall();  // the keyboard controller (ports 60h, 64h, IRQ 1) and the keyboard
void KeyboardShutdown();
void BiosInstall();   // BDA, INT 08h, INT 09h and INT 16h (keyboard), INT 10h (screen)
void DosInstall(const std::string& commandTail);  // INT 21h, INT 2Fh, PSP, environment
void DosShutdown();
// DOS's EXEC (load, do not run): the MZ .EXE file at hostPath gets the
// first block of the arena at the PSP, its image and relocations. False with
// a reason when it cannot be loaded.
struct ProgramImage {
    uint16_t cs, ip, ss, sp, psp;
    uint32_t first, end;  // the program's block, linear
};
bool DosExec(const std::string& hostPath, ProgramImage& image, std::string& error);
void BiosShutdown();

uint64_t PitTicks();

// The text screen (80x25 at B800:0000), one string per row without trailing
// blanks.
std::string ScreenDump();
int CursorRow();
int CursorColumn();
// Puts a key word into the BIOS keyboard buffer (INT 09h, INT 16h AH=05h);
// false when the buffer is full.
bool PushKey(uint16_t key);
// The key a US keyboard has for a BIOS key word and the modifier held with
// it (0 none, 1 Shift, 2 Ctrl, 3 Alt); false when no key gives the word.
bool KeyStroke(uint16_t word, uint8_t& scan, int& modifier);
// The scan codes of the keypad's keys for the digits 0..9 (with Alt held,
// they type a character by its code).
constexpr uint8_t kKeypadDigitScans[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
// Types a key word on the keyboard: its scan codes go to the controller, and
// the BIOS's INT 09h puts the key in the buffer; a word with scan code 0 is
// typed as Alt and its code on the keypad.
void TypeKey(uint16_t word);
// How long before the key's own code reaches the controller its typing starts
// (the modifier's code comes first).
uint64_t KeyboardLead(uint16_t word);
// Bytes are still on their way from the keyboard, or wait in the controller.
bool KeyboardHasInput();
// Parses a key name of VPC_KEYS ("F1", "Shift+F3", "Esc", "q", ...);
// returns 0 for an unknown name.
uint16_t KeyCode(const std::string& name);

// Console output that DOS writes: each character through the teletype.
void ConsoleFromDos(const char* data, size_t n);
// The screen echo on the host's standard output (screen_echo.cpp): each
// character as it reaches the screen, and the end of the machine, where the
// row not yet ended is written out.
void ScreenEchoChar(char c);
void ScreenEchoEnd();
extern bool screenEchoOn;  // VPC_ECHO: ScreenEchoChar does nothing while off

// The line a player at a terminal writes as each play run starts, naming
// its tracks (now_playing.cpp): it follows the program's announcement of
// the run on the screen ("tracks 3-5"), and each READ LONG of a disc.
class Disc;
extern bool nowPlayingOn;  // at a terminal; NowPlayingChar and NowPlayingRead do nothing while off
void NowPlayingChar(char c);
void NowPlayingRead(const Disc& disc);
// How the line and --toc show a length in sectors ("m:ss") and a track's
// CD-TEXT: its title, with its performer where it differs from the disc's.
std::string PlayingTime(uint32_t sectors);
std::string TrackText(const Disc& disc, int number);

// INT 2Fh multiplex: a handler for one value of AH; returns true when it
// answered the call.
using MultiplexHandler = bool (*)(Regs& r);
void RegisterMultiplex(uint8_t ah, MultiplexHandler handler);
// Maps a DOS path onto the host file system (false for drives without one).
bool DosHostPath(const std::string& dosPath, std::string& host);
// The value of a variable of the program's environment block, as the program
// finds it there; false (and empty) when it is not set.
bool DosEnvironmentValue(const std::string& name, std::string& value);
// Where the files the installed program reads by name would be found: each
// of its names in the current directory, the directories of PATH and the
// program's own, wherever DOS maps such a place onto the host.
struct DosProgramFile {
    std::string dosPath;   // "C:\VESKO.CFG"
    std::string hostPath;
};
std::vector<DosProgramFile> DosProgramFiles();

}  // namespace vpc
