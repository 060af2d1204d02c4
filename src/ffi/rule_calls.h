// The bodies of the functions that take a record rule, each under the name its exported wrapper
// reports in messages ("internal error: panic in <name>"). The current functions and the legacy
// ones of one rule each (legacy_api.cpp) share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrik.h"

namespace tavrik {

size_t scan_by_rule(std::string_view name, CEngineHandle* handle, size_t target_size,
                    const tavrik_record_rule* rule) noexcept;
size_t partition_by_rule(std::string_view name, CEngineHandle* handle, size_t requested_partitions,
                         const tavrik_record_rule* rule) noexcept;
int32_t plan_by_rule(std::string_view name, const tavrik_input* input, size_t requested_partitions,
                     const tavrik_record_rule* rule, ::ByteRange* out_ranges, size_t out_capacity,
                     size_t* out_count) noexcept;

} // namespace tavrik
