#include "host_library.h"

#include <dlfcn.h>
#include <string.h>

namespace vpc {

namespace {

void Unload(HostLibrary& library) {
    if (library.handle) dlclose(library.handle);
    library = HostLibrary();
}

std::string Reason() {
    const char* error = dlerror();
    return error ? error : "no reason given";
}

}  // namespace

bool LoadHostLibrary(HostLibrary& library, const char* what, const std::string& path, const LibraryEntry* entries,
                     size_t count, std::string& why) {
    if (library.handle && library.path == path) return true;
    // One loaded as another path goes first: the dynamic linker takes a name
    // without a slash for a loaded library of that soname, so two files of
    // one library would mix.
    Unload(library);
    for (size_t i = 0; i < count; i++) memset(entries[i].slot, 0, sizeof(void*));
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        why = std::string("cannot load ") + what + " " + path + " (" + Reason() + ")";
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        dlerror();
        void* address = dlsym(handle, entries[i].symbol);
        if (!address) {
            why = std::string(what) + " " + path + " lacks " + entries[i].symbol + " (" + Reason() + ")";
            for (size_t j = 0; j < i; j++) memset(entries[j].slot, 0, sizeof(void*));
            dlclose(handle);
            return false;
        }
        // A function pointer holds the address as an object pointer would
        // (as dlsym's callers may rely on where it is defined, POSIX).
        static_assert(sizeof address == sizeof(void (*)()), "function pointers the size of object pointers");
        memcpy(entries[i].slot, &address, sizeof address);
    }
    library.path = path;
    library.handle = handle;
    return true;
}

}  // namespace vpc
