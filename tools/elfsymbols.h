// The symbols of a 32-bit ELF file, such as the link of VESSIKO.EXE
// (build/dos/vessiko.elf): the name, value (an offset in the program's code
// or data segment), size and kind of each named symbol.
#pragma once
#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace elfsymbols {

struct Symbol {
    std::string name;
    uint32_t value = 0, size = 0;
    bool code = false;  // in an executable section (a function or a label in code)
};

// False when the file cannot be read or holds no 32-bit symbol table.
inline bool Read(const std::string& path, std::vector<Symbol>& out) {
    out.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
    fclose(f);
    Elf32_Ehdr eh;
    if (file.size() < sizeof eh) return false;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_shentsize != sizeof(Elf32_Shdr) || (uint64_t)eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf32_Shdr) > file.size())
        return false;
    auto section = [&](uint32_t i) {
        Elf32_Shdr sh;
        memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf32_Shdr), sizeof sh);
        return sh;
    };
    for (uint32_t i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh.e_shnum) continue;
        Elf32_Shdr strtab = section(symtab.sh_link);
        if ((uint64_t)symtab.sh_offset + symtab.sh_size > file.size() ||
            (uint64_t)strtab.sh_offset + strtab.sh_size > file.size())
            return false;
        for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= symtab.sh_size; at += sizeof(Elf32_Sym)) {
            Elf32_Sym s;
            memcpy(&s, file.data() + symtab.sh_offset + at, sizeof s);
            int type = ELF32_ST_TYPE(s.st_info);
            if (s.st_name == 0 || s.st_name >= strtab.sh_size || s.st_shndx == SHN_UNDEF ||
                (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE))
                continue;
            bool code = type == STT_FUNC || (s.st_shndx < eh.e_shnum && (section(s.st_shndx).sh_flags & SHF_EXECINSTR));
            const char* name = reinterpret_cast<const char*>(file.data() + strtab.sh_offset + s.st_name);
            out.push_back({std::string(name, strnlen(name, strtab.sh_size - s.st_name)), s.st_value, s.st_size, code});
        }
        return true;
    }
    return false;
}

// The symbol of that name, or null.
inline const Symbol* Find(const std::vector<Symbol>& symbols, const std::string& name) {
    for (const Symbol& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace elfsymbols
