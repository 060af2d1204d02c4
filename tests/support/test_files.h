// Helpers for tests that need real files and resource accounting.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrik::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its files at scope exit.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/tavrik-test-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes bytes to name inside the directory and returns the full path.
    std::string write(const std::string& name, std::string_view bytes) const {
        const std::string p = path_ + "/" + name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p);
        return p;
    }

  private:
    std::string path_;
};

// Number of open descriptors of this process.
inline int count_open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

// Number of mappings in this process whose path contains `needle`.
inline int count_mappings_of(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// Random bytes drawn from `alphabet`.
inline std::string random_bytes(std::mt19937_64& rng, size_t n, std::string_view alphabet) {
    std::string s(n, '\0');
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (auto& c : s)
        c = alphabet[pick(rng)];
    return s;
}

} // namespace tavrik::test
