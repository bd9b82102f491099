// Input and output files of the machine on the host, outputs put in place
// only when the machine ends well, and the signals that end it.
#include "hostfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "devices.h"
#include "host_signals.h"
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
}

const bool registered = (RegisterDevice({"host files", Install, nullptr}), true);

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

// ---- outputs ----

struct Output {
    std::string path;     // where it goes, a symbolic link followed
    std::string shown;    // the path as the setting gave it
    std::string what;     // "the report"
    std::string setting;  // "VPC_REPORT=r.json"
    std::string written;  // the temporary file beside path, or path itself
    int fd = -1;
    bool direct = false;  // a device or a pipe, written at path itself
    bool seekable = true;
    uint64_t size = 0;    // bytes in the file
    uint64_t reserved = 0;  // room taken for it on the disk ahead of its writes
    bool reserving = true;
    bool (*keep)(Output* out) = nullptr;
    std::string keptLine;
};

namespace {

std::vector<std::unique_ptr<Output>> outputs;

// The temporary files' names where the signal handlers can reach them.
constexpr int kMaxOutputs = 8;
char temporaryNames[kMaxOutputs][PATH_MAX];

void NoteTemporary(const Output& out, bool on) {
    for (auto& name : temporaryNames) {
        if (on && !name[0] && out.written.size() < sizeof name) {
            memcpy(name, out.written.c_str(), out.written.size() + 1);
            return;
        }
        if (!on && out.written == name) name[0] = 0;
    }
}

void RemoveTemporaryFilesNow() {  // safe in a signal handler
    for (auto& name : temporaryNames)
        if (name[0]) {
            unlink(name);
            name[0] = 0;
        }
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path's file as a full name, symbolic links followed, for a file that
// does not exist yet too (through its directory).
std::string Resolve(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    if (realpath(DirectoryOf(path).c_str(), resolved)) return std::string(resolved) + "/" + BaseOf(path);
    return path;
}

}  // namespace

Output* OpenOutput(const std::string& path, const std::string& what, const std::string& setting) {
    std::unique_ptr<Output> out(new Output());
    out->shown = path;
    out->what = what;
    out->setting = setting;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) MachineError(setting + " is a directory: name a file in it");
    if (!exists && !path.empty() && path.back() == '/') MachineError(setting + " names a directory: name a file");
    if (exists && S_ISREG(st.st_mode)) {
        if (const Known* in = Find(files.inputs, st.st_dev, st.st_ino)) Refuse(setting, in->name);
        if (const Known* other = Find(files.outputs, st.st_dev, st.st_ino))
            MachineError(setting + " is also " + other->name + ": write each to a file of its own");
        files.outputs.push_back(Known{st.st_dev, st.st_ino, setting});
    }
    out->path = Resolve(path);
    if (exists && !S_ISREG(st.st_mode)) {
        out->direct = true;
        out->written = path;
        out->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out->fd < 0) MachineError("cannot write " + what + " " + path + " (" + strerror(errno) + ")");
        out->seekable = lseek(out->fd, 0, SEEK_CUR) >= 0;
        outputs.push_back(std::move(out));
        return outputs.back().get();
    }
    for (const auto& other : outputs)
        if (!other->direct && other->path == out->path)
            MachineError(setting + " is also " + other->setting + ": write each to a file of its own");
    // Beside the file it replaces, on the same file system, so that putting
    // it in place is a rename; through a symbolic link the file it names is
    // replaced, not the link.
    std::string temp = out->path + ".partial-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        MachineError(setting + ": cannot make a file in " + DirectoryOf(out->path) + " (" + strerror(errno) + ")");
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    out->fd = fd;
    out->written = name.data();
    NoteTemporary(*out, true);
    outputs.push_back(std::move(out));
    return outputs.back().get();
}

namespace {

// A file that grows by appends past its first megabyte (a WAV, not a
// report) takes its room on the disk a few megabytes ahead of them
// (fallocate, the file's length as it was): ext4 then finds the blocks of
// each write already in place instead of reserving them one by one, which
// cuts the kernel's cost of writing a WAV by a third. What is taken past the
// end goes again before the file is closed, which costs as much more as is
// given back: hence the small steps. Where the file system cannot (or the
// disk is too full to) take it, what was taken goes at once and the writes
// go on as they would have without.
constexpr uint64_t kReserveFrom = 1u << 20, kReserveStep = 2u << 20;

void Reserve(Output* out, uint64_t end) {
    if (out->direct || !out->reserving || end <= out->reserved || end < kReserveFrom) return;
    uint64_t from = std::max(out->reserved, out->size);
    if (fallocate(out->fd, FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(end + kReserveStep - from)) == 0) {
        out->reserved = end + kReserveStep;
        return;
    }
    out->reserving = false;
    if (out->reserved > out->size || errno == ENOSPC) ftruncate(out->fd, (off_t)out->size);
    out->reserved = 0;
}

// Gives back the room taken past the file's end.
void DropReserve(Output* out) {
    if (out->reserved > out->size) ftruncate(out->fd, (off_t)out->size);  // the bytes stay as they are either way
    out->reserved = 0;
}

}  // namespace

bool OutputAppend(Output* out, const void* data, size_t n) {
    Reserve(out, out->size + n);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = write(out->fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        out->size += (uint64_t)w;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool OutputWriteAt(Output* out, uint64_t offset, const void* data, size_t n) {
    if (!out->seekable) {
        errno = ESPIPE;
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = pwrite(out->fd, p, n, (off_t)offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        offset += (uint64_t)w;
        p += w;
        n -= (size_t)w;
        if (offset > out->size) out->size = offset;
    }
    return true;
}

bool OutputTruncate(Output* out, uint64_t size) {
    if (out->direct || size >= out->size) return true;
    if (ftruncate(out->fd, (off_t)size) != 0 || lseek(out->fd, (off_t)size, SEEK_SET) < 0) return false;
    out->size = size;
    return true;
}

uint64_t OutputSize(const Output* out) { return out->size; }
bool OutputSeekable(const Output* out) { return out->seekable; }

void OutputFailed(Output* out, int error) {
    MachineError("cannot write " + out->what + " " + out->shown + " (" + strerror(error) + ")");
}

void OutputKeepOnError(Output* out, bool (*keep)(Output* out), const std::string& line) {
    out->keep = keep;
    out->keptLine = line;
}

namespace {

// Puts the file at temp in place at path (false with errno set). Over an
// existing file the two are exchanged and the old one, now at temp, is
// removed: a rename over an existing file makes ext4 write the new file's
// data out first, which costs a render as much as a good part of its
// writing. Either way the path holds the old file or the new one at every
// moment. Where the file system or the kernel cannot exchange, or the path
// holds something that must not be removed so (a directory made meanwhile:
// the rename then refuses it as it would have), the rename does it.
bool PutInPlace(const std::string& temp, const std::string& path) {
#ifdef RENAME_EXCHANGE
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        if (unlink(temp.c_str()) == 0) return true;
        // Not a file that unlink removes: back as it was, and the rename
        // says why not.
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
    }
#endif
    return rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

void PutOutputsInPlace() {
    // Closed first, every one: a file system may report a failed write only
    // at the close, and then nothing is put in place.
    for (auto& out : outputs) {
        if (!out->direct) DropReserve(out.get());
        int fd = out->fd;
        out->fd = -1;
        if (close(fd) != 0 && errno != EINTR) OutputFailed(out.get(), errno);
    }
    for (auto& out : outputs) {
        if (out->direct) continue;
        if (!PutInPlace(out->written, out->path))
            MachineError("cannot put " + out->what + " in place at " + out->shown + " (" + strerror(errno) + ")");
        NoteTemporary(*out, false);
        out->direct = true;  // in place: nothing of it to remove any more
    }
    outputs.clear();
}

std::string DisposeOutputsAfterError() {
    std::string said;
    std::vector<std::unique_ptr<Output>> ending;
    ending.swap(outputs);  // a machine error while keeping one finds none
    for (auto& out : ending) {
        bool kept = !out->direct && out->keep && out->keep(out.get());
        if (kept) DropReserve(out.get());
        if (out->fd >= 0) close(out->fd);
        out->fd = -1;
        if (out->direct) continue;
        NoteTemporary(*out, false);
        if (kept)
            said += "; " + out->shown + " is left as it was, and " + out->keptLine + " is in " + out->written;
        else
            unlink(out->written.c_str());
    }
    return said;
}

void BeginHostFiles() {
    files = HostFiles();
    for (auto& out : outputs)
        if (out->fd >= 0) close(out->fd);
    outputs.clear();
}

// ---- signals that end the machine ----

volatile sig_atomic_t machineEndingSignal = 0;

namespace {

const int kOrderly[] = {SIGINT, SIGTERM, SIGHUP};
const int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousHandlers[sizeof kHandled / sizeof kHandled[0]];
bool handlersSet = false;

void OnEndingSignal(int sig) {
    bool orderly = false;
    for (int s : kOrderly) orderly = orderly || s == sig;
    if (orderly && !machineEndingSignal) {
        machineEndingSignal = sig;  // the machine ends at its next stop
        return;
    }
    // At once: the paths stay as they were; then the signal does what it
    // would have done without us.
    RemoveTemporaryFilesNow();
    for (size_t i = 0; i < sizeof kHandled / sizeof kHandled[0]; i++) {
        if (kHandled[i] != sig) continue;
        sigaction(sig, &previousHandlers[i], nullptr);
        if (previousHandlers[i].sa_handler != SIG_DFL && previousHandlers[i].sa_handler != SIG_IGN) {
            previousHandlers[i].sa_handler(sig);
            return;
        }
    }
    RaiseUnhandled(sig);
}

}  // namespace

void SetEndingSignalHandlers() {
    ClearEndingSignalHandlers();
    machineEndingSignal = 0;
    TakeSignals(kHandled, sizeof kHandled / sizeof kHandled[0], previousHandlers, OnEndingSignal);
    handlersSet = true;
}

void ClearEndingSignalHandlers() {
    if (!handlersSet) return;
    GiveSignalsBack(kHandled, sizeof kHandled / sizeof kHandled[0], previousHandlers, OnEndingSignal);
    handlersSet = false;
}

}  // namespace vpc
