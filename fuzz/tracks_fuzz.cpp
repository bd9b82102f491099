// Track-range arguments: ParseTrackArgument and the announcement against a
// model written from the rules (sign, decimal in 32-bit signed range or "$"
// and up to 32 bits of hexadecimal, the first "-" splitting a range).
#include <string>

#include "fuzz.h"
#include "src/platform/text.h"
#include "src/driver/driver.h"

namespace {

// The number rule: blanks, an optional sign, then decimal digits or "$" and
// hexadecimal digits; the whole text must be the number.
bool Convert(const std::string& s, long long& value) {
    value = 0;
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool hex = i < s.size() && s[i] == '$';
    if (hex) i++;
    if (i == s.size()) return false;
    unsigned long long v = 0;
    for (; i < s.size(); i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + (unsigned)d;
        if (v > (hex ? 0xFFFFFFFFull : 2147483648ull)) return false;
    }
    if (hex) {
        uint32_t pattern = negative ? 0u - (uint32_t)v : (uint32_t)v;
        value = (int32_t)pattern;
        return true;
    }
    if (!negative && v > 2147483647ull) return false;
    value = negative ? -(long long)v : (long long)v;
    return true;
}

void Model(const std::string& s, long long& first, long long& last) {
    last = 0;
    bool ok = Convert(s, first);
    if (ok && first >= 0) return;
    size_t dash = s.find('-');
    if (dash == std::string::npos) return;  // first: 0 after a failure, else the negative number
    Convert(s.substr(0, dash), first);
    Convert(s.substr(dash + 1), last);
}

// The documented examples, which the model must give as well as the program.
struct Example {
    const char* argument;
    long long first, last;
    const char* announced;
};
const Example kExamples[] = {
    {"5", 5, 0, "tracks 5-end"},        {"3-7", 3, 7, "tracks 3-7"},      {"7-3", 7, 3, "tracks 7-end"},
    {"3-", 3, 0, "tracks 3-end"},       {"-4", 0, 4, "tracks 0-4"},       {"1-2-3", 1, 0, "tracks 1-end"},
    {"$A", 10, 0, "tracks 10-end"},     {"abc", 0, 0, "tracks 0-0"},      {"-CCM=0", 0, 0, "tracks 0-0"},
    {"/CCM=0", 0, 0, "tracks 0-0"},     {"2147483648", 0, 0, "tracks 0-0"}, {"$FFFFFFFF", -1, 0, "tracks -1-0"},
    {"258", 258, 0, "tracks 258-end"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const Example& e : kExamples) {
        long long first, last;
        Model(e.argument, first, last);
        Text arg;
        arg.len = (uint8_t)strlen(e.argument);
        memcpy(arg.ch, e.argument, arg.len);
        TrackRange r = ParseTrackArgument(arg);
        Text line;
        TrackAnnouncement(r, line);
        if (first != e.first || last != e.last || r.first != e.first || r.last != e.last ||
            std::string(line.ch, line.len) != e.announced)
            fuzz::Broken(std::string("the example '") + e.argument + "' gives " + std::to_string(r.first) + "," +
                         std::to_string(r.last) + " '" + std::string(line.ch, line.len) + "', the model " +
                         std::to_string(first) + "," + std::to_string(last));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 255) return 0;  // an argument is a text of at most 255 characters
    std::string s((const char*)data, size);
    Text arg;
    arg.len = (uint8_t)size;
    memcpy(arg.ch, data, size);
    TrackRange r = ParseTrackArgument(arg);
    long long first, last;
    Model(s, first, last);
    if (r.first != first || r.last != last)
        fuzz::Broken("'" + s + "' gives " + std::to_string(r.first) + "," + std::to_string(r.last) + ", the rule " +
                     std::to_string(first) + "," + std::to_string(last));
    Text line;
    TrackAnnouncement(r, line);
    std::string expected = "tracks " + std::to_string(first) + "-" + (last >= first ? std::to_string(last) : "end");
    if (std::string(line.ch, line.len) != expected)
        fuzz::Broken("'" + s + "' announced as '" + std::string(line.ch, line.len) + "', not '" + expected + "'");
    return 0;
}
