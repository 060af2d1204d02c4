// The instruction-set features of the CPU this process runs on, by the names the compiler's
// target strings use ("avx2,bmi,bmi2"), so that a kernel is checked against exactly what it was
// compiled for.
#pragma once

#include <string_view>

namespace tavrik::detail {

// Whether the CPU (and the operating system, for the vector registers) has every feature of the
// comma-separated list; an empty list holds. A name this check does not know is taken as absent.
bool cpu_has_all(std::string_view features) noexcept;

// Whether cpu_has_all knows every name of the list.
bool cpu_features_known(std::string_view features) noexcept;

} // namespace tavrik::detail
