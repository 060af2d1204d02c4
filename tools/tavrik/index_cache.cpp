/*
 * Keeps built indexes as files in a cache folder, one file per key, and also reads and writes
 * whole index files by path. A key goes through cache_entry_stem to become a file name, which load
 * and store both reach through entry_path. store writes under a temporary name, renames it into
 * place and then prunes. The folder's own mtimes are the record of use: load refreshes them, prune
 * deletes by them, and no separate list is kept. Failed loads count as misses and failed stores
 * return a reason, while file_cache_key and read_whole_file raise errors through work_error.
 */
#include "tavrik/index_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

// A temporary file older than this was left by a writer that died; it is removed on pruning.
constexpr int64_t abandoned_seconds = 3600;
// Ties two places together: write_file_atomically names its files with this, and prune recognises
// leftovers by it.
constexpr const char* temporary_prefix = ".tmp-";

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Creates each missing parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps the
// leading slash from yielding an empty path. Existing folders are accepted and keep their mode.
bool make_folders(const std::string& folder, std::string& why) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// Size and times come from the open descriptor, so they describe the file being read even if the
// path is replaced meanwhile. realpath lets different spellings of a path share an entry. An edit
// that puts the mtime back still changes the key through the ctime.
std::string file_cache_key(const std::string& path, int fd) {
    char real[PATH_MAX];
    const std::string where = ::realpath(path.c_str(), real) != nullptr ? real : path;
    struct stat st {};
    if (::fstat(fd, &st) != 0) work_error("cannot read " + path + ": " + std::strerror(errno));
    return "file\n" + where + "\n" + std::to_string(st.st_size) + " " +
           std::to_string(nanoseconds(st.st_mtim)) + " " + std::to_string(nanoseconds(st.st_ctim)) +
           " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_dev);
}

// 64-bit FNV-1a of the key as 16 hex digits. Changing it renames every entry, so those already
// stored would no longer be found.
std::string cache_entry_stem(const std::string& key) {
    uint64_t h = 0xcbf29ce484222325u;
    for (const char c : key) {
        // Without the cast, bytes above 127 would be sign-extended where char is signed and give
        // other names there.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right, lowest four bits first, so small values keep their leading zeros: 0x1f
    // ends in "1f" after fourteen zeros.
    for (int i = 15; i >= 0; --i, h >>= 4)
        out[static_cast<size_t>(i)] = digits[h & 15];
    return out;
}

std::optional<IndexCache> IndexCache::from_environment() {
    std::string folder;
    // A relative or empty value is passed over, so the cache never lands in the current directory;
    // without a usable variable there is no cache.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        folder = std::string(xdg) + "/tavrik";
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        folder = std::string(home) + "/.cache/tavrik";
    else
        return std::nullopt;
    uint64_t limit = default_cache_limit;
    if (const char* text = std::getenv("TAVRIK_INDEX_CACHE_SIZE"); text != nullptr && *text != 0) {
        const std::optional<uint64_t> v = parse_size(text);
        if (!v)
            usage_error(std::string("TAVRIK_INDEX_CACHE_SIZE: bad size '") + text +
                        "' (use e.g. 512M, 2GiB)");
        limit = *v;
    }
    return IndexCache(std::move(folder), limit);
}

std::string IndexCache::entry_path(const std::string& key) const {
    return folder_ + "/" + cache_entry_stem(key) + cache_entry_suffix;
}

std::optional<std::vector<uint8_t>> IndexCache::load(const std::string& key) const {
    const std::string path = entry_path(key);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // A file that shrinks while being read hits end of file early and is a miss, not a partial
    // result.
    while (done < bytes.size()) {
        const ssize_t r =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        done += static_cast<size_t>(r);
    }
    ::futimens(fd.get(), nullptr); // used now: the last to go when the folder is pruned
    return bytes;
}

std::string IndexCache::store(const std::string& key, const std::vector<uint8_t>& bytes,
                              std::string& why) const {
    if (!make_folders(folder_, why)) return {};
    const std::string path = entry_path(key);
    if (!write_file_atomically(path, bytes, why)) return {};
    prune(path);
    return path;
}

// Deletes the least recently used entries until the total fits. With a limit of 100 and sizes 40
// (oldest), 50 and 30 (just stored), the total of 120 drops to 80 after the first deletion and the
// rest stay.
void IndexCache::prune(const std::string& keep) const {
    struct Entry {
        std::string path;
        int64_t used;
        uint64_t size;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const std::string path = folder_ + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Must come before the suffix test: a temporary name ends with its entry's full name and
        // would pass as an entry. Recent ones are left alone, as another process may still be
        // writing them.
        if (name.starts_with(temporary_prefix)) {
            if (now - nanoseconds(st.st_mtim) > abandoned_seconds * 1000000000)
                ::unlink(path.c_str());
            continue;
        }
        if (!name.ends_with(cache_entry_suffix)) continue;
        entries.push_back({path, nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size)});
        total += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(dir);
    if (total <= limit_) return;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& x, const Entry& y) { return x.used < y.used; });
    for (const Entry& e : entries) {
        if (total <= limit_) break;
        // The entry just stored survives even if it alone exceeds the limit.
        if (e.path == keep) continue;
        // ENOENT means another process removed it first, so its bytes are gone too. After other
        // failures the total stands and the next entry is tried.
        if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
    }
}

// Readers of path see either the old file or the complete new one. On failure path is left as it
// was and why is set, before unlink can overwrite errno.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                           std::string& why) {
    static std::atomic<uint64_t> serial{0};
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // In the same folder because rename cannot cross file systems. Process id and serial keep
    // concurrent writers apart: "/c/x" from process 42 starts as "/c/.tmp-42-0-x".
    const std::string temporary = folder + "/" + temporary_prefix + std::to_string(::getpid()) +
                                  "-" + std::to_string(serial++) + "-" + name;
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        why = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    if (!write_all(fd.get(), bytes)) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Only a file that does not exist gives nullopt; every other failure goes to work_error.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    // Not blocking on a FIFO's open, so that it is refused below as a device is (a device such as
    // /dev/zero or /dev/full would be read without end).
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        work_error("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        work_error("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        work_error("cannot read " + path + " as an index: not a regular file");
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    // Reads to end of file instead of trusting st_size, so a file that grows meanwhile is not cut
    // at its earlier size.
    for (;;) {
        const ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) work_error("cannot read " + path + ": " + std::strerror(errno));
        if (r == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + r);
    }
}

} // namespace tavrik::cli
