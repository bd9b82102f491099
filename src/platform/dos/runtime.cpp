// The few C library routines that the compiler calls on its own (structure
// copies and clears) in a freestanding build.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
    uint16_t di = (uint16_t)(uintptr_t)dest, si = (uint16_t)(uintptr_t)src, cx = (uint16_t)n;
    // Needs ES equal to DS and a clear direction flag; a zero count moves nothing.
    asm volatile("rep movsb" : "+D"(di), "+S"(si), "+c"(cx) : : "memory");
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dest);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // A forward copy fails only when dest starts inside the source: with src 100, dest 102 and n 4
    // it would overwrite 102 and 103 before reading them, so that case runs from the last byte
    // down.
    if (d <= s || d >= s + n) return memcpy(dest, src, n);
    while (n--) d[n] = s[n];
    return dest;
}

void* memset(void* dest, int value, size_t n) {
    uint16_t di = (uint16_t)(uintptr_t)dest, cx = (uint16_t)n;
    asm volatile("rep stosb" : "+D"(di), "+c"(cx) : "a"(value) : "memory");
    return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (; n; n--, x++, y++)
        if (*x != *y) return *x - *y;
    return 0;
}
}
