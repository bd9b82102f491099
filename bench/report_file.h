// What the benchmarks read back from a run: a file whole, and a number from
// the machine's JSON report.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace bench {

inline std::string ReadAll(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The value of "key" in the report, or `missing` where the report has none.
inline double ReportNumber(const std::string& report, const std::string& key, double missing) {
    size_t at = report.find("\"" + key + "\": ");
    return at == std::string::npos ? missing : atof(report.c_str() + at + key.size() + 4);
}

}  // namespace bench
