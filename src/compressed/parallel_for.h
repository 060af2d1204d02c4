// Runs work(i) for i in [0, n) on up to `threads` threads (the calling one among them) and
// returns the first failure in index order, or true. Every thread is joined before it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

template <class Work> Result<bool, IoError> parallel_for(size_t n, unsigned threads, Work&& work) {
    std::vector<std::optional<IoError>> errors(n);
    std::vector<std::exception_ptr> thrown(n);
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                auto r = work(i);
                if (!r) errors[i] = std::move(r.error());
            } catch (...) {
                thrown[i] = std::current_exception();
            }
        }
    };
    const size_t helpers = std::min<size_t>(threads > 0 ? threads - 1 : 0, n > 0 ? n - 1 : 0);
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& t : pool)
        t.join();
    for (size_t i = 0; i < n; ++i) {
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        if (errors[i]) return unexpected(std::move(*errors[i]));
    }
    return true;
}

} // namespace tavrik
