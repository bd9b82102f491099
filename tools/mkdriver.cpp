// Makes a sound driver file for the virtual PC's driver models:
//   mkdriver digpak FILE [key=value ...]
//   mkdriver ail3 FILE [signature=TEXT] [handle=N] [default=IO,IRQ,D8,D16]
//                      [table=IO,IRQ,D8,D16 ...] [env=NAME] [text=TEXT] [key=value ...]
// Both take size=N (pad with zeros or cut the file to N bytes). Other
// key=value pairs are the model's parameters: DigPak init, modes, buffer,
// backfill, record, refuse, irq; AIL 3 io, irq, dma8, dma16, volume; both
// stall (bytes after each start at which the driver's transfer stops moving).
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "driverimage.h"

namespace {

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: mkdriver digpak FILE [key=value ...]\n"
            "       mkdriver ail3 FILE [signature=TEXT] [handle=N] [default=IO,IRQ,D8,D16]\n"
            "                          [table=IO,IRQ,D8,D16 ...] [env=NAME] [text=TEXT] [key=value ...]\n");
    exit(2);
}

driverimage::AilConfig ParseConfig(const std::string& v) {
    driverimage::AilConfig c;
    unsigned io, irq, d8, d16;
    if (sscanf(v.c_str(), "%x,%u,%u,%u", &io, &irq, &d8, &d16) != 4) Usage();
    c.io = (uint16_t)io;
    c.irq = (uint16_t)irq;
    c.dma8 = (uint16_t)d8;
    c.dma16 = (uint16_t)d16;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage();
    std::string kind = argv[1], path = argv[2], params;
    long size = -1;
    driverimage::Ail3Spec ail;
    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) Usage();
        std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (key == "size")
            size = strtol(value.c_str(), nullptr, 0);
        else if (kind == "ail3" && key == "signature")
            ail.signature = value;
        else if (kind == "ail3" && key == "handle")
            ail.handle = (uint16_t)strtol(value.c_str(), nullptr, 0);
        else if (kind == "ail3" && key == "default")
            ail.defaults = ParseConfig(value);
        else if (kind == "ail3" && key == "table")
            ail.table.push_back(ParseConfig(value));
        else if (kind == "ail3" && key == "env")
            ail.envName = value;
        else if (kind == "ail3" && key == "text")
            ail.configText = value;
        else
            params += (params.empty() ? "" : " ") + arg;
    }
    std::vector<uint8_t> file;
    if (kind == "digpak") {
        file = driverimage::DigPak(params);
    } else if (kind == "ail3") {
        ail.params = params;
        file = driverimage::Ail3(ail);
    } else {
        Usage();
    }
    if (size >= 0) file.resize((size_t)size, 0);
    if (!driverimage::Save(path, file)) {
        fprintf(stderr, "mkdriver: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
