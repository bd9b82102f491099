// Binary-coded decimal: numbers of two digits (0..99) as the CMOS clock and
// the CD drive write them, a digit in each half of the byte.
#pragma once
#include <stdint.h>

namespace vpc {

inline uint8_t Bcd(uint32_t v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }

}  // namespace vpc
