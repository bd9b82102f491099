// Where VESSIKO.EXE's instructions went: reads a profile written by the
// virtual PC (VPC_CPU_PROFILE=PATH, one line "OFFSET COUNT" per block of the
// program's code that ran) and the program's link (build/dos/vessiko.elf),
// and prints the instructions of each function, most first.
//
//   cpuprofile PROFILE ELF [--blocks FUNCTION]
//
// --blocks lists the blocks of the functions whose name contains FUNCTION,
// with their offsets, to find the loop that costs.
#include <cxxabi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "elfsymbols.h"

namespace {

std::string Demangle(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string s = d;
    free(d);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && strcmp(argv[3], "--blocks") == 0)) {
        fprintf(stderr, "usage: cpuprofile PROFILE ELF [--blocks FUNCTION]\n");
        return 2;
    }
    std::vector<elfsymbols::Symbol> all, code;
    if (!elfsymbols::Read(argv[2], all)) {
        fprintf(stderr, "cpuprofile: no symbols in %s\n", argv[2]);
        return 2;
    }
    // The code's symbols by address; labels without a size (the assembly
    // routines) reach to the next symbol.
    for (const auto& s : all)
        if (s.code) code.push_back(s);
    std::sort(code.begin(), code.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
    FILE* f = fopen(argv[1], "r");
    if (!f) {
        fprintf(stderr, "cpuprofile: cannot read %s\n", argv[1]);
        return 2;
    }
    std::map<std::string, unsigned long long> perFunction;
    std::vector<std::pair<unsigned, unsigned long long>> blocks;
    unsigned long long total = 0;
    unsigned offset;
    unsigned long long count;
    while (fscanf(f, "%x %llu", &offset, &count) == 2) {
        auto after = std::upper_bound(code.begin(), code.end(), offset,
                                      [](unsigned v, const elfsymbols::Symbol& s) { return v < s.value; });
        std::string name = after == code.begin() ? "?" : Demangle((after - 1)->name);
        perFunction[name] += count;
        total += count;
        if (argc == 5 && name.find(argv[4]) != std::string::npos) blocks.push_back({offset, count});
    }
    fclose(f);
    std::vector<std::pair<unsigned long long, std::string>> order;
    for (const auto& p : perFunction) order.push_back({p.second, p.first});
    std::sort(order.rbegin(), order.rend());
    printf("%llu instructions\n", total);
    for (const auto& p : order)
        printf("%12llu %5.1f %%  %s\n", p.first, total ? 100.0 * (double)p.first / (double)total : 0.0, p.second.c_str());
    for (const auto& b : blocks) printf("block %04X: %llu\n", b.first, b.second);
    return 0;
}
