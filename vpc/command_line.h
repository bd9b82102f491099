// The host program's command line: its own options, the disc named as an
// argument, and the arguments that reach the DOS program.
#pragma once
#include <string>
#include <vector>

namespace vpc {

struct CommandLine {
    enum class Option { None, Help, Version, Toc };
    Option option = Option::None;
    std::string disc;                      // the cue sheet an argument names ("" when none)
    std::vector<std::string> programArgs;  // for the DOS program, in their order
    std::string error;                     // what is wrong with the command line (exit code 2)
};

// Sorts the arguments (without the program's name). --help, -h and /? ask
// for the usage, --version and --toc for those; an argument ending in .cue,
// or naming a file or directory, is the disc; a track argument (3, 3-7, -4,
// $A) and a setting of VESKO.Cfg (-CCM=0, /POSERRORPROTECTION=4) reach the
// program, as does any other plain word; any other argument beginning with
// "-", "/" or a backslash is an unknown option.
CommandLine ReadCommandLine(const std::vector<std::string>& args);

// Whether the program reads the argument as a track or a range: a number
// (decimal, or "$" and hexadecimal), or one on either side of a "-".
bool IsTrackArgument(const std::string& arg);

}  // namespace vpc
