// The host program: the system on a fresh virtual PC, the command line
// passed in through the PSP, the exit code passed out.
#include <string>

#include "machine.h"

int main(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; i++) {
        tail += " ";
        tail += argv[i];
    }
    if (tail.size() > 126) vpc::MachineError("the command line is longer than DOS allows (126 characters)");
    vpc::RunResult r = vpc::RunProgram(ProgramMain, tail);
    return r.exitCode;
}
