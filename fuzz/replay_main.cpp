// Runs a fuzz target's body over files and directories of inputs, without
// libFuzzer: the seed corpus and every input that once failed, as a test.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool ReadAll(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) continue;  // a target may have no failures kept yet
        if (!S_ISDIR(st.st_mode)) {
            files.push_back(argv[i]);
            continue;
        }
        DIR* d = opendir(argv[i]);
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
        if (d) closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> data;
    for (const std::string& f : files) {
        if (!ReadAll(f, data)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        fprintf(stderr, "%s\n", f.c_str());
        static const uint8_t kNothing = 0;  // libFuzzer never passes a null pointer, not even for no bytes
        LLVMFuzzerTestOneInput(data.empty() ? &kNothing : data.data(), data.size());
    }
    printf("%zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}
