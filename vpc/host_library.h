// The host's shared libraries that only some runs need (the emulated CPU's
// engine, the audio file and resampling libraries, ALSA), loaded the first
// time a run needs one, so that a run that needs none of them starts
// without them.
#pragma once
#include <stddef.h>

#include <string>

namespace vpc {

// One entry point: its symbol, and the function pointer it goes into.
struct LibraryEntry {
    const char* symbol;
    void* slot;  // the address of a function pointer of the symbol's type
};
template <typename Fn>
LibraryEntry Entry(Fn& pointer, const char* symbol) {
    return LibraryEntry{symbol, &pointer};
}

struct HostLibrary {
    std::string path;  // what it was loaded as
    void* handle = nullptr;
};

// Loads `path` (a file name the dynamic linker searches for, or a file) into
// `library` and fills every entry's pointer from it; loaded already as that
// path, nothing happens, and one loaded as another path is unloaded first.
// False when the library cannot be loaded or lacks an entry point, with
// `why` "cannot load WHAT PATH (REASON)" or "WHAT PATH lacks SYMBOL
// (REASON)", the dynamic linker's reason; every pointer is then null.
bool LoadHostLibrary(HostLibrary& library, const char* what, const std::string& path, const LibraryEntry* entries,
                     size_t count, std::string& why);
template <size_t N>
bool LoadHostLibrary(HostLibrary& library, const char* what, const std::string& path,
                     const LibraryEntry (&entries)[N], std::string& why) {
    return LoadHostLibrary(library, what, path, entries, N, why);
}

}  // namespace vpc
