// The status line of a play run and its header, drawn in place through the
// BIOS.
#pragma once
#include <stdint.h>

void PrintStatusHeader();
void DrawStatusLine(uint16_t port);
