// The caller's tavrik_record_rule, checked once and turned into what the scanner and the
// planner take. Every entry point reads its rule through here, so every one gives the same
// messages in the same order.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_range.h"
#include "source/record_rule.h"
#include "tavrik.h"

namespace tavrik {

// The rule, or null after setting the first failing check's message (kind Argument).
bool read_record_rule(const tavrik_record_rule* in, RecordRule& out);

// The delimiter checks of the pattern functions ("delimiter_len must be > 0", ...), or null.
const char* delimiter_error(const uint8_t* delimiter, size_t delimiter_len) noexcept;

} // namespace tavrik
