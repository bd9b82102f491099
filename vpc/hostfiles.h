// The host files the machine reads and writes. A file the machine writes
// (the audio file, the report, the screen dump) must never be one it reads
// (a cue sheet, a disc image, the program, a file the program opens through
// DOS), nor another output: such a setting is refused before the machine
// starts. Files are compared by device and inode, so another name for the
// same file is caught too.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

namespace vpc {

// A new machine: no files known yet.
void BeginHostFiles();

// The machine reads this file; what names it for the error line ("the cue
// sheet album.cue"). A file already claimed as an output is a machine error.
void NoteInputFile(const std::string& path, const std::string& what);

// Why a host file cannot be a file on a DOS drive, or empty when it can: a
// regular file smaller than 2 GB (the largest file DOS's FAT holds). A
// named pipe or a device would block the machine or never end.
std::string UnfitForDos(const struct stat& st);
// Whether DOS shows the host file behind a DOS name (the program's files):
// one it cannot hold counts as missing, and standard error says so once a
// run for each such file, "vpc: DOS does not show C:\X.CFG: ...".
bool DosShows(const std::string& dosName, const struct stat& st);

// ---- outputs ----
// Every file the machine writes (the audio file, the report, the screen
// dump, any added later) follows one rule. Its path is claimed as the
// machine is built, before the program starts: refused when it is an input,
// another output or a directory, or when no file can be made beside it. It
// is written to a temporary file beside its path, and the outputs are put in
// place together once the machine has ended well (or was ended by SIGINT,
// SIGTERM or SIGHUP). After a machine error, a write error among them, every
// file at an output's path stays as it was: the temporary files go, but for
// an output that keeps what it holds (the audio played so far, made a valid
// file of its own first), which the error line names.
// A path that names a device or a pipe (/dev/null) is written directly.
struct Output;
// Claims path for an output and opens its temporary file; what names it
// for messages ("the report") and setting says where the path came from
// ("VPC_REPORT=r.json"). Refusals are machine errors.
Output* OpenOutput(const std::string& path, const std::string& what, const std::string& setting);
// Appends bytes: false with errno set on a write error, when OutputSize
// counts the bytes that did reach the file.
bool OutputAppend(Output* out, const void* data, size_t n);
// Writes bytes at an offset within what the file holds (false with errno
// set; a pipe cannot be written so).
bool OutputWriteAt(Output* out, uint64_t offset, const void* data, size_t n);
// Cuts the file to size bytes (never lengthens it); appends go on from there.
bool OutputTruncate(Output* out, uint64_t size);
uint64_t OutputSize(const Output* out);
// Whether the output can be written at an offset (not a pipe or terminal).
bool OutputSeekable(const Output* out);
// The output's write failed with this errno: the machine error naming it.
[[noreturn]] void OutputFailed(Output* out, int error);
// At a machine error, keep runs first and the temporary file stays when it
// answers true (it makes the file valid; set by an output that holds what
// was played). The error line then says where it is; line names what it
// holds ("the audio played before the error").
void OutputKeepOnError(Output* out, bool (*keep)(Output* out), const std::string& line);

// Put in place when the machine has ended (RunProgram), all together: each
// temporary file is closed (a failure is a machine error, and none is put
// in place) and renamed over its path.
void PutOutputsInPlace();
// Run by MachineError: removes the temporary files or keeps them (above),
// and returns what the error line says of them ("" or "; X is left as it
// was, and ... is in Y").
std::string DisposeOutputsAfterError();

// ---- signals that end the machine ----
// SIGINT, SIGTERM and SIGHUP end the machine in order, as the program's
// exit would, at the next point where it can stop (never inside the
// emulated CPU): every output is put in place, and the process then ends by
// the signal. A second one before that, or SIGQUIT, ends the process at
// once: the temporary files go, every path stays as it was.
void SetEndingSignalHandlers();
void ClearEndingSignalHandlers();

}  // namespace vpc
