// What the tool sets up about its own process before any work: the standard descriptors, the
// descriptor limit, and the number of CPUs it may use.
#pragma once

#include <cstddef>

namespace tavrik::cli {

// Descriptors 0-2 must be taken before anything is opened: a pipe or temporary file that landed
// on one of them would be wired up wrongly in the commands exec starts. Closed ones are held on
// /dev/null, and noted.
void hold_standard_descriptors();
bool stdin_was_closed();
bool stdout_was_closed();

// exec keeps a temporary file open per finished job until its output goes out, so allow as
// many descriptors as the system lets us.
void raise_descriptor_limit();

// The CPUs this process may run on.
size_t cpu_count();

} // namespace tavrik::cli
