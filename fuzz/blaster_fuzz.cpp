// The BLASTER variable: ParseBlaster on the virtual PC against a model of its
// rules (A: three hexadecimal digits and one character dropped; D, H and I:
// one character and the digits after it, read as a decimal number that stops
// at 65535; everything else skipped). An input is the variable's text.
#include <algorithm>
#include <string>

#include "fuzz.h"
#include "src/platform/dosapi.h"
#include "src/soundblaster/soundblaster.h"

namespace {

// Gives -1 for anything but a hexadecimal digit, which Model tests for before it shifts a digit
// into the port.
int Hex(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

struct Parsed {
    uint16_t result = 0, port = 0, irq = 0, dma8 = 0, dma16 = 0;
};

// Walks the text once, with `at` past each character it has used. The port stays at portBefore
// unless an A field holds three good digits; a later field overrides an earlier one of its kind.
Parsed Model(const std::string& s, uint16_t portBefore) {
    Parsed p;
    p.port = portBefore;
    if (s.empty()) return p;
    bool a = false, i = false, d = false;
    size_t at = 0;
    while (at < s.size()) {
        char c = s[at++];
        if (c == 'A' || c == 'a') {
            if (at + 3 <= s.size() && Hex(s[at]) >= 0 && Hex(s[at + 1]) >= 0 && Hex(s[at + 2]) >= 0) {
                p.port = (uint16_t)(Hex(s[at]) << 8 | Hex(s[at + 1]) << 4 | Hex(s[at + 2]));
                a = true;
            }
            at = std::min(at + 4, s.size());
        } else if (strchr("DdHhIi", c) && c != 0) {
            if (at >= s.size()) break;
            // The first character belongs to the field whatever it is: "I 5" gives " 5" and so 5,
            // while "I-5" gives 0 and still counts as an IRQ field.
            size_t n = 1;
            while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') n++;
            std::string field = s.substr(at, n);
            at += n;
            size_t b = field.find_first_not_of(' ');
            uint32_t v = 0;
            if (b != std::string::npos) {
                for (size_t k = b; k < field.size(); k++) {
                    if (field[k] < '0' || field[k] > '9') {
                        v = 0;
                        break;
                    }
                    // Clamping at each digit also keeps the 32-bit sum from wrapping: "70000" goes
                    // 7, 70, 700, 7000, 65535.
                    v = std::min<uint32_t>(v * 10 + (uint32_t)(field[k] - '0'), 65535);
                }
            }
            if (c == 'I' || c == 'i') {
                p.irq = (uint16_t)v;
                i = true;
            } else {
                (c == 'D' || c == 'd' ? p.dma8 : p.dma16) = (uint16_t)v;
                d = true;
            }
        }
    }
    // "D1" without an H field, or with "H0", gives dma16 = 1.
    if (p.dma16 == 0) p.dma16 = p.dma8;
    // The flags record that a field was there, not that its value is above zero; D or H alone sets
    // `d`.
    p.result = a && i && d ? 1 : 0;
    return p;
}

std::string Show(const Parsed& p) {
    char buf[96];
    snprintf(buf, sizeof buf, "result %u port %X irq %u dma8 %u dma16 %u", p.result, p.port, p.irq, p.dma8, p.dma16);
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CleanEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 255 || memchr(data, 0, size)) return 0;  // an environment string
    std::string value((const char*)data, size);
    if (value == "none") return 0;  // the machine's word for no variable
    std::string error;
    bool ok = fuzz::RunOnVirtualPc(
        [] {
            // The model gets the text as the program reads it from its environment, not the raw
            // input.
            Text seen;
            GetEnv("BLASTER", seen);
            // Two starting ports show whether a text without a good A field leaves the port alone.
            for (uint16_t portBefore : {0x000, 0x220}) {
                SbCard.Port = portBefore;
                Parsed got;
                got.result = ParseBlaster(got.dma8, got.dma16, got.irq);
                got.port = SbCard.Port;
                if (SbCard.Irq != got.irq || SbCard.Dma8 != got.dma8 || SbCard.Dma16 != got.dma16)
                    fuzz::Broken("the card record differs from the values returned");
                Parsed want = Model(std::string(seen.ch, seen.len), portBefore);
                if (Show(got) != Show(want))
                    fuzz::Broken("'" + std::string(seen.ch, seen.len) + "': " + Show(got) + ", the rules give " + Show(want));
            }
        },
        {{"VPC_BLASTER", value}}, "", &error);
    if (!ok) fuzz::Broken("machine error: " + error);
    return 0;
}
