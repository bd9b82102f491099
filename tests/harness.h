// Runs the system on a fresh virtual PC in a child process, so that every
// case starts from the system's initial state, and collects what it left.
#pragma once
#include <stdint.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace harness {

using Env = std::vector<std::pair<std::string, std::string>>;  // an empty value unsets the variable

struct Outcome {
    int exitCode = -1;       // the program's exit code; 1000 + signal when the child crashed
    std::string console;     // every character that reached the screen, in order
    std::string dosOut;      // DOS standard output only
    std::string screen;      // the final 80x25 screen, one line per row
    std::string report;      // the VPC_REPORT JSON
    std::string notes;       // what the body recorded with Note()
    std::string errors;      // the machine's stderr
};

// Runs body as the program (after HeapInit) with the environment changes
// applied and the command tail given.
Outcome RunOnMachine(const std::function<void()>& body, const Env& env = {}, const std::string& tail = "");
// Where the whole program runs: the native system, or the real VESSIKO.EXE
// (build/dos/) on the machine's emulated CPU.
enum class Target { Native, Exe };
const char* TargetName(Target target);
// How a test parameterised by target names it.
void PrintTo(Target target, std::ostream* os);
// The DOS build the Exe target runs.
std::string ExePath();
// Runs the whole program with the given arguments.
Outcome RunVessiko(const std::string& tail, const Env& env = {}, Target target = Target::Native);
// A run of the whole program whose card output went to a WAV file, and the
// audio in that file.
struct Played {
    Outcome outcome;
    std::vector<uint8_t> audio;
};
// Plays the arguments with `cd` in the drive (a cue sheet, or "demo"; empty
// leaves the drive as env sets it).
Played Play(const std::string& cd, const std::string& tail, Env env = {}, Target target = Target::Native);
// Records text for the test from inside a body.
void Note(const std::string& text);
// The integer value of a key of a flat JSON report (-1 when missing).
long long ReportNumber(const std::string& report, const std::string& key);
// The interrupts the report's interrupts_per_line counts for a line (-1 when missing).
long long InterruptsOnLine(const std::string& report, int line);
std::string ReadFile(const std::string& path);
// A fresh temporary directory for the case.
std::string TempDir();

// v in upper-case hexadecimal, at least width digits (leading zeros).
std::string Hex(uint32_t v, int width = 0);
// How often part occurs in s, overlapping occurrences counted.
size_t Count(const std::string& s, const std::string& part);
// The status line's "Errors" column on a final screen ("?" without one).
std::string ErrorsColumn(const std::string& screen);

}  // namespace harness
