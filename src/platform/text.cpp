/*
 * Builds and compares length-prefixed texts without a terminating zero; everything appended,
 * numbers included, goes through AppendChar, which holds the length limit.
 */
#include "text.h"

void ClearText(Text& t) { t.len = 0; }

void AppendChar(Text& dest, char c) {
    // Without the test a 256th character would land past ch and wrap len to 0.
    if (dest.len < 255) dest.ch[dest.len++] = c;
}

void AppendChars(Text& dest, const char* s) {
    while (*s) AppendChar(dest, *s++);
}

void SetText(Text& t, const char* s) {
    t.len = 0;
    AppendChars(t, s);
}

void CopyText(Text& dest, const Text& src) {
    dest.len = src.len;
    for (uint8_t i = 0; i < src.len; i++) dest.ch[i] = src.ch[i];
}

void AppendText(Text& dest, const Text& src) {
    for (uint8_t i = 0; i < src.len; i++) AppendChar(dest, src.ch[i]);
}

void AppendUnsigned(Text& dest, uint32_t value, uint8_t width) {
    char digits[10];
    uint8_t n = 0;
    // Digits come out lowest first and are appended backwards; the body runs once even for 0.
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (uint8_t i = n; i < width; i++) AppendChar(dest, ' ');
    while (n) AppendChar(dest, digits[--n]);
}

void AppendDecimal(Text& dest, int32_t value, uint8_t width) {
    if (value >= 0) {
        AppendUnsigned(dest, (uint32_t)value, width);
        return;
    }
    // Unsigned negation also covers -2147483648, whose magnitude does not fit int32_t.
    uint32_t magnitude = 0u - (uint32_t)value;
    Text digits;
    digits.len = 0;
    AppendUnsigned(digits, magnitude, 0);
    // The 1 is the sign's column: -42 in width 5 gets two blanks.
    for (uint8_t i = (uint8_t)(digits.len + 1); i < width; i++) AppendChar(dest, ' ');
    AppendChar(dest, '-');
    AppendText(dest, digits);
}

bool TextEquals(const Text& t, const char* s) {
    uint8_t i = 0;
    for (; i < t.len; i++)
        if (s[i] != t.ch[i]) return false;
    // A longer s fails here: "AB" in t against "ABC" stops at the C.
    return s[i] == 0;
}

uint16_t CStrLength(const char* s) {
    uint16_t n = 0;
    while (s[n]) n++;
    return n;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
