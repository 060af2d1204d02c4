/*
 * Answers whether the running CPU offers a comma-separated set of features, out of a table of
 * names filled on first use. Both queries split the list with all_names and look names up in that
 * table: one needs the feature present, the other only needs the name listed. The table does not
 * change once built.
 */
#include "scanner/cpu_features.h"

namespace tavrik::detail {
namespace {

struct Feature {
    std::string_view name;
    bool present;
};

// __builtin_cpu_supports takes only a literal, so each known name is checked once here. The
// vector extensions count as present only when the operating system saves their registers.
struct Features {
    // The bound has to match the initializers below: a spare slot would hold an empty name, and
    // find would match it.
    Feature list[13];

    Features() noexcept
        : list{{"sse2", __builtin_cpu_supports("sse2") != 0},
               {"popcnt", __builtin_cpu_supports("popcnt") != 0},
               {"pclmul", __builtin_cpu_supports("pclmul") != 0},
               {"bmi", __builtin_cpu_supports("bmi") != 0},
               {"bmi2", __builtin_cpu_supports("bmi2") != 0},
               {"avx2", __builtin_cpu_supports("avx2") != 0},
               {"avx512f", __builtin_cpu_supports("avx512f") != 0},
               {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
               {"avx512vl", __builtin_cpu_supports("avx512vl") != 0},
               {"avx512cd", __builtin_cpu_supports("avx512cd") != 0},
               {"avx512vpopcntdq", __builtin_cpu_supports("avx512vpopcntdq") != 0},
               {"vpclmulqdq", __builtin_cpu_supports("vpclmulqdq") != 0},
               {"avx", __builtin_cpu_supports("avx") != 0}} {}

    const Feature* find(std::string_view name) const noexcept {
        for (const Feature& f : list)
            if (f.name == name) return &f;
        return nullptr;
    }
};

const Features& features() noexcept {
    static const Features f = [] {
        // Must run before the checks in Features(), since a first call from a static initializer
        // can come before the CPU data is set up.
        __builtin_cpu_init();
        return Features();
    }();
    return f;
}

// Calls each(name) for every name of the comma-separated list until it returns false.
template <class Each> bool all_names(std::string_view list, Each&& each) noexcept {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (!each(name)) return false;
        // "avx2," is one name, but "avx2,,bmi" also yields an empty one, which find does not know.
        // Spaces are not trimmed.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

} // namespace

bool cpu_has_all(std::string_view list) noexcept {
    return all_names(list, [](std::string_view name) {
        const Feature* f = features().find(name);
        return f != nullptr && f->present;
    });
}

bool cpu_features_known(std::string_view list) noexcept {
    return all_names(list, [](std::string_view name) { return features().find(name) != nullptr; });
}

} // namespace tavrik::detail
