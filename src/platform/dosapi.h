// DOS services the system uses, built on INT 21h (and the PSP): standard
// output, the environment, the program's own path, files and text files by
// line. Shared by both builds.
#pragma once
#include <stdint.h>

#include "platform.h"
#include "text.h"

// Standard output (handle 1).
void WriteChars(const char* s);
void WriteBytes(const char* s, uint16_t count);
void WriteText(const Text& t);
void WriteLn();
void WriteLine(const char* s);  // the text and a line break
void WriteDecimal(int32_t value, uint8_t width);

// The value of an environment variable (at most 255 characters); false and
// an empty text when it is not set.
bool GetEnv(const char* name, Text& value);
// The program's own file name as DOS gives it.
void ProgramPath(Text& path);
// The stack segment in force at start, the program's own stack: recorded by
// the program driver, read by the interrupt handlers, which leave any other
// stack for a private one.
extern uint16_t ProgramStackSegment;

// True when the name is an existing file: not a directory, not a volume label.
bool FileExists(const Text& name);
// Opens for reading only; -1 when it cannot be opened.
int16_t FileOpen(const Text& name);
uint32_t FileSize(int16_t handle);
// Reads count bytes into conventional memory; returns the bytes read.
uint16_t FileRead(int16_t handle, FarPtr dest, uint16_t count);
void FileClose(int16_t handle);

// A text file read line by line (lines end at LF, CR is dropped, Ctrl-Z ends
// the file); lines longer than 255 characters are cut to their first 255.
struct TextFile {
    int16_t handle;
    uint16_t fill, pos;
    bool eof;
    char buffer[256];
};
bool TextOpen(TextFile& f, const Text& name);
bool TextReadLine(TextFile& f, Text& line);  // false at the end of the file
void TextClose(TextFile& f);

// The command line from the PSP's command tail (at most 127 characters),
// split at blanks and tabs. Arguments are numbered from 1.
uint16_t ArgumentCount();
void Argument(uint16_t index, Text& arg);
