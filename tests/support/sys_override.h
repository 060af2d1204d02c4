// Replaces entries of the library's system-call table for one scope and restores the whole
// table afterwards, so a failing assertion cannot leak a fault into later tests.
#pragma once

#include "common/syscalls.h"

namespace tavrik::test {

class SysOverride {
  public:
    SysOverride() : saved_(sys::calls()) {}
    ~SysOverride() { sys::calls() = saved_; }
    SysOverride(const SysOverride&) = delete;
    SysOverride& operator=(const SysOverride&) = delete;

    sys::Calls* operator->() { return &sys::calls(); }

  private:
    sys::Calls saved_;
};

} // namespace tavrik::test
