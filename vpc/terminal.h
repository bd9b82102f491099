// The host's terminal as the machine's keyboard (VPC_TERMINAL): bytes typed
// on standard input become key words, typed on the keyboard (keyboard.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace vpc {

// Decodes the first key of the bytes a terminal sent (xterm and Linux
// console conventions). Returns the number of bytes it used and sets key to
// the BIOS key word (ASCII low, scan code high; 0 for bytes that are no
// key). A character beyond ASCII (UTF-8, or a Latin-1 byte) is its code
// page 437 character with scan code 0, as Alt and the keypad type it ('?'
// where the code page lacks it). Returns 0 while the bytes are the start of
// an escape sequence or a character that may go on; once pauseOver says no
// more bytes followed in time, a lone ESC is the Esc key.
size_t DecodeTerminalKey(const uint8_t* bytes, size_t n, bool pauseOver, uint16_t& key);

// Types what was typed on the terminal (the keyboard services call
// it; a device event calls it between them). wait: the program waits for a
// key, so the host may wait a little for input instead of spinning.
void TerminalPollActive(bool wait);
extern bool terminalActive;
inline void TerminalPoll(bool wait) {
    if (terminalActive) TerminalPollActive(wait);
}
bool TerminalKeyboardActive();

}  // namespace vpc
