// The host files the machine reads and writes. A file the machine writes
// (the audio file, the report, the screen dump) must never be one it reads
// (a cue sheet, a disc image, a file the program opens through DOS): such a
// setting is refused before the output is opened. Files are compared by
// device and inode, so another name for the same file is caught too.
#pragma once
#include <sys/stat.h>

#include <string>

namespace vpc {

// The machine reads this file; what names it for the error line ("the cue
// sheet album.cue"). A file already claimed as an output is a machine error.
void NoteInputFile(const std::string& path, const std::string& what);
// The machine will write this file; setting names where the path came from
// ("VPC_AUDIO=wav:album.bin"). A path that is one of the input files (now or
// later) is a machine error.
void ClaimOutputFile(const std::string& path, const std::string& setting);

// Why a host file cannot be a file on a DOS drive, or empty when it can: a
// regular file smaller than 2 GB (the largest file DOS's FAT holds). A
// named pipe or a device would block the machine or never end.
std::string UnfitForDos(const struct stat& st);
// Whether DOS shows the host file behind a DOS name (the program's files):
// one it cannot hold counts as missing, and standard error says so once a
// run for each such file, "vpc: DOS does not show C:\X.CFG: ...".
bool DosShows(const std::string& dosName, const struct stat& st);

// An output written to a temporary file beside its path and put in place
// only when the machine ends normally: the file at the path stays as it was
// until then. A path that is not a regular file (a device such as
// /dev/null, a pipe) is written directly.
struct OutputFile {
    std::string path;     // where it goes
    std::string written;  // where it is written meanwhile
    int fd = -1;
    bool direct = false;  // written at path itself
};
// Opens the temporary file (false with errno set when it cannot).
bool OpenOutputFile(const std::string& path, OutputFile& out);
// Renames the temporary file over the path (false with errno set).
bool CommitOutputFile(OutputFile& out);
// Removes the temporary file; safe in a signal handler.
void DiscardOutputFileNow(const OutputFile& out);

}  // namespace vpc
