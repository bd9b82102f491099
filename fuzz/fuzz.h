// Shared by the fuzz targets: running a body on a fresh virtual PC with
// settings of the target's choosing, machine errors as an outcome, and a
// scratch directory for the files an input stands for.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "src/platform/platform.h"
#include "vpc/machine.h"

extern char** environ;

namespace fuzz {

struct MachineErrorThrown {
    std::string message;
};

inline void ThrowMachineError(const std::string& message) { throw MachineErrorThrown{message}; }

// A crash for libFuzzer: an input broke a property.
[[noreturn]] inline void Broken(const std::string& what) {
    fprintf(stderr, "property broken: %s\n", what.c_str());
    abort();
}

// The machine's settings come only from the target: the host's VPC_* are
// removed once, and the screen echo and terminal are off.
inline void CleanEnvironment() {
    for (bool again = true; again;) {
        again = false;
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "VPC_", 4) == 0) {
                std::string name(*e, strchr(*e, '=') - *e);
                unsetenv(name.c_str());
                again = true;
                break;
            }
    }
    setenv("VPC_ECHO", "0", 1);
    setenv("VPC_TERMINAL", "0", 1);
    setenv("VPC_CD", "none", 1);
    setenv("VPC_AUDIO", "null", 1);
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// One scratch directory for the whole fuzzing process, removed at its end
// (its name kept apart from the string, which is gone by then).
inline const std::string& ScratchDir() {
    static char path[] = "/tmp/vessiko-fuzz-XXXXXX";
    static std::string dir = [] {
        if (!mkdtemp(path)) abort();
        atexit([] { nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
        return std::string(path);
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const void* data, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, n, f) != n) abort();
    fclose(f);
}

// Runs body as the program on a fresh machine with the settings given (on
// top of the clean environment). Returns false when the machine ended with a
// machine error, whose message is then in error.
inline bool RunOnVirtualPc(const std::function<void()>& body, const std::map<std::string, std::string>& settings,
                           const std::string& tail, std::string* error = nullptr) {
    static const std::function<void()>* current;
    current = &body;
    vpc::SetMachineErrorTrap(ThrowMachineError);
    try {
        vpc::RunProgram(
            [] {
                HeapInit();
                (*current)();
            },
            tail,
            [&settings](const char* name) {
                auto it = settings.find(name);
                return it == settings.end() ? std::string() : it->second;
            });
    } catch (const MachineErrorThrown& e) {
        if (error) *error = e.message;
        return false;
    }
    return true;
}

}  // namespace fuzz
