// Texts: length-prefixed strings of at most 255 characters, the form every
// text-producing operation returns.
#pragma once
#include <stdint.h>

struct Text {
    uint8_t len;
    char ch[255];
};

void ClearText(Text& t);
void SetText(Text& t, const char* s);
void CopyText(Text& dest, const Text& src);
// Appends the source behind the destination. Texts never grow past 255
// characters: what would not fit is dropped.
void AppendText(Text& dest, const Text& src);
void AppendChars(Text& dest, const char* s);
void AppendChar(Text& dest, char c);
// Numbers in decimal, right-aligned in width characters with leading blanks;
// a number wider than the width is written in full.
void AppendDecimal(Text& dest, int32_t value, uint8_t width);
void AppendUnsigned(Text& dest, uint32_t value, uint8_t width);
bool TextEquals(const Text& t, const char* s);
uint16_t CStrLength(const char* s);

bool IsDigit(char c);
// The value of a hexadecimal digit of either case, or -1.
int HexDigit(char c);
