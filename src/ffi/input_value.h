// The caller's tavrik_input, checked once and turned into what the planner takes. Every entry
// point that takes an input reads it through here, so all give the same messages in one order,
// each with the part of the input it refuses.
#pragma once

#include "source/plan_partition_ranges.h"
#include "source/record_rule.h"
#include "tavrik.h"

namespace tavrik {

// Copies *in into input after its own checks, in their order; the first failure (its message
// and field), or a null message.
RuleFault input_fault(const tavrik_input* in, tavrik_input& input) noexcept;

// input_fault's message alone, or null.
inline const char* input_error(const tavrik_input* in, tavrik_input& input) noexcept {
    return input_fault(in, input).message;
}

PlanInput plan_input(const tavrik_input& in);

// A failure of the input itself (it could not be opened or read, or it changed), marked with
// the part of the input it is about (its path, descriptor or reader); any other one as it is.
IoError about_input(const tavrik_input& input, IoError e);

} // namespace tavrik
