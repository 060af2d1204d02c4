// Where the indexes of compressed files are kept between runs, so that later plans and reads find
// them without anything being written beside the user's data: the cache folder
// $XDG_CACHE_HOME/tavrik (else ~/.cache/tavrik), one entry per input, named by a hash of what it
// was made from (the file's real path and identity: size, mtime, ctime, inode, device). Python's
// binding names and reads entries the same way, so either one finds what the other kept.
//
// An entry is written to a temporary file in the folder and renamed into place, so a reader
// sees a whole entry or none, and concurrent writers of one entry simply replace each other's
// complete copies. Every use touches an entry; after each write the least recently used entries
// are removed until the folder holds at most the limit (1 GiB, or $TAVRIK_INDEX_CACHE_SIZE).
// The library checks an entry's bytes against the file when it loads them, so a damaged or
// stale entry is rebuilt, never trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrik::cli {

inline constexpr uint64_t default_cache_limit = uint64_t{1} << 30;
inline constexpr const char* cache_entry_suffix = ".tavrik-index";

// The text an entry's name is hashed from, for the open file fd found at path.
std::string file_cache_key(const std::string& path, int fd);

// 64-bit FNV-1a of the key, as 16 lowercase hex digits: the entry's name without its suffix.
std::string cache_entry_stem(const std::string& key);

class IndexCache {
  public:
    // The cache folder from the environment; absent when neither $XDG_CACHE_HOME nor $HOME
    // gives one.
    static std::optional<IndexCache> from_environment();
    explicit IndexCache(std::string folder, uint64_t limit = default_cache_limit)
        : folder_(std::move(folder)), limit_(limit) {}

    const std::string& folder() const { return folder_; }
    std::string entry_path(const std::string& key) const;

    // The entry's bytes (touching it), or absent when there is none or it cannot be read.
    std::optional<std::vector<uint8_t>> load(const std::string& key) const;

    // Stores the entry; returns its path, or an empty string and `why` when the folder cannot
    // be made or written (the caller goes on without a cache).
    std::string store(const std::string& key, const std::vector<uint8_t>& bytes,
                      std::string& why) const;

    // Removes the least recently used entries beyond the limit, never `keep`.
    void prune(const std::string& keep) const;

  private:
    std::string folder_;
    uint64_t limit_;
};

// Writes bytes to path by way of a temporary file beside it and a rename; false and `why` on
// failure, with the temporary file removed.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                           std::string& why);

// The whole file at path; absent when it does not exist. Any other failure ends the tool.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path);

} // namespace tavrik::cli
