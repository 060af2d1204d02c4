// Runs a fuzz target over saved inputs without libFuzzer, so that the committed corpus is
// replayed by the ordinary test suite under any compiler and sanitizer.
// Usage: replay FILE_OR_DIR...  (directories are read one level deep, in name order)
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> inputs_of(const std::string& arg) {
    if (!is_dir(arg)) return {arg};
    std::vector<std::string> out;
    if (DIR* d = opendir(arg.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(arg + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string& path : inputs_of(argv[i])) {
            std::ifstream f(path, std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                             std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s\n", path.c_str());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    // An empty input is always worth running, and a replay that found nothing to run is a
    // misconfigured test.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %zu inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
