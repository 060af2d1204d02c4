// The caller's tavrik_input, checked once and turned into what the planner takes. Every entry
// point that takes an input reads it through here, so all give the same messages in one order.
#pragma once

#include "source/plan_partition_ranges.h"
#include "tavrik.h"

namespace tavrik {

// Copies *in into input after its own checks, in their order; the first failure's message, or
// null.
const char* input_error(const tavrik_input* in, tavrik_input& input) noexcept;

PlanInput plan_input(const tavrik_input& in);

} // namespace tavrik
