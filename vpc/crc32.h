// CRC-32 (the polynomial of zlib, PNG and Ethernet).
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace vpc {

// Continues a finished CRC-32 over n more bytes: Crc32(0, ...) starts one,
// Crc32(Crc32(0, a, n), b, k) equals the CRC of a and b together.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace vpc
