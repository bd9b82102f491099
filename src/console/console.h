// Console primitives: the BIOS keyboard and teletype output.
#pragma once
#include <stdint.h>

#include "../platform/text.h"

bool KeyPressed();      // INT 16h AH=11h: a key waits
uint16_t PeekKey();     // the waiting key (scan code high, character low), left waiting; 0 when none
void ReadKey();         // INT 16h AH=10h: removes the next key
void PutChar(char c);   // INT 10h AH=0Eh, page 0, colour 0Fh
void PutString(const Text& t);
void PutChars(const char* s);
