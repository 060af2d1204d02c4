// The caller's tavrik_record_rule, checked once and turned into the RecordRule that the planner
// and the scanner take. Every entry point reads its rule through here, so every one gives the
// same messages in the same order.
#pragma once

#include <optional>

#include "source/record_rule.h"
#include "tavrik.h"

namespace tavrik {

// The rule, or nothing after setting the first failing check's message (kind Argument) and the
// part of the rule it refuses.
std::optional<RecordRule> read_record_rule(const tavrik_record_rule* in);

} // namespace tavrik
