// Writes a file of 80-byte records (79 printable bytes and a newline): make_records PATH BYTES.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_records PATH BYTES\n");
        return 2;
    }
    const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) return 1;
    std::mt19937_64 rng(1);
    std::vector<char> block(80 * 13107); // about 1 MiB, whole records
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = i % 80 == 79 ? '\n' : static_cast<char>('!' + rng() % 94);
    for (unsigned long long done = 0; done < total;) {
        const size_t n =
            total - done < block.size() ? static_cast<size_t>(total - done) : block.size();
        if (std::fwrite(block.data(), 1, n, f) != n) return 1;
        done += n;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
