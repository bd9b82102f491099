// Input and output files of the machine on the host, and outputs that are
// put in place only when the machine ends normally.
#include "hostfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "devices.h"
#include "machine.h"

namespace vpc {

namespace {

struct Known {
    dev_t dev;
    ino_t ino;
    std::string name;  // what or setting, for the error line
};

struct HostFiles {
    std::vector<Known> inputs;
    std::vector<Known> outputs;
    std::vector<Known> hidden;  // files DOS does not show, told of
};

HostFiles files;

bool Identify(const std::string& path, dev_t& dev, ino_t& ino) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

const Known* Find(const std::vector<Known>& list, dev_t dev, ino_t ino) {
    for (const Known& k : list)
        if (k.dev == dev && k.ino == ino) return &k;
    return nullptr;
}

[[noreturn]] void Refuse(const std::string& setting, const std::string& what) {
    MachineError(setting + " would overwrite " + what + ": write it to another file");
}

void Install() {
    // The files the program reads by name, wherever DOS would find them.
    // Files it finds otherwise (the driver DIG.INI names) are noted when the
    // program opens them.
    for (const DosProgramFile& f : DosProgramFiles()) NoteInputFile(f.hostPath, "the program's file " + f.dosPath);
    std::string program = Setting("VPC_PROGRAM", "");
    if (!program.empty()) NoteInputFile(program, "the program " + program);
    for (const char* name : {"VPC_REPORT", "VPC_SCREEN"}) {
        std::string path = Setting(name, "");
        if (!path.empty()) ClaimOutputFile(path, std::string(name) + "=" + path);
    }
}

void Shutdown() { files = HostFiles(); }

const bool registered = (RegisterDevice({"host files", Install, Shutdown}), true);

}  // namespace

std::string UnfitForDos(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return "it is a named pipe, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a file";
    if ((uint64_t)st.st_size >= (1ull << 31)) {
        char size[96];
        snprintf(size, sizeof size, "it is %.1f GB, and a DOS file holds less than 2 GB", (double)st.st_size / (1 << 30));
        return size;
    }
    return "";
}

bool DosShows(const std::string& dosName, const struct stat& st) {
    std::string why = UnfitForDos(st);
    if (why.empty()) return true;
    if (!Find(files.hidden, st.st_dev, st.st_ino)) {
        files.hidden.push_back(Known{st.st_dev, st.st_ino, dosName});
        fflush(stdout);
        fprintf(stderr, "vpc: DOS does not show %s: %s\n", dosName.c_str(), why.c_str());
    }
    return false;
}

void NoteInputFile(const std::string& path, const std::string& what) {
    dev_t dev;
    ino_t ino;
    if (!Identify(path, dev, ino) || Find(files.inputs, dev, ino)) return;
    if (const Known* out = Find(files.outputs, dev, ino)) Refuse(out->name, what);
    files.inputs.push_back(Known{dev, ino, what});
}

void ClaimOutputFile(const std::string& path, const std::string& setting) {
    dev_t dev;
    ino_t ino;
    if (!Identify(path, dev, ino)) return;  // a new file cannot be an input
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;  // /dev/null and the like
    if (const Known* in = Find(files.inputs, dev, ino)) Refuse(setting, in->name);
    if (!Find(files.outputs, dev, ino)) files.outputs.push_back(Known{dev, ino, setting});
}

bool OpenOutputFile(const std::string& path, OutputFile& out) {
    out = OutputFile();
    out.path = path;
    std::string target = path;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        out.direct = true;
        out.written = path;
        out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return out.fd >= 0;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    char resolved[PATH_MAX];
    if (exists && realpath(path.c_str(), resolved)) target = resolved;
    out.path = target;
    std::string temp = target + ".partial-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    out.fd = fd;
    out.written = name.data();
    return true;
}

bool CommitOutputFile(OutputFile& out) {
    if (out.direct) return true;
    if (rename(out.written.c_str(), out.path.c_str()) != 0) return false;
    out.written = out.path;
    return true;
}

void DiscardOutputFileNow(const OutputFile& out) {
    if (!out.direct && !out.written.empty()) unlink(out.written.c_str());
}

}  // namespace vpc
