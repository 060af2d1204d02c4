// A heap buffer that begins on a page: reads copy into it at full speed. The kernel copies page
// cache data 20% slower into a buffer 16 bytes off a page (where `new` puts large blocks) than
// into one on a page boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace tavrik {

class PageBuffer {
  public:
    static constexpr std::align_val_t kAlignment{4096};

    // size 0 still gives a valid pointer. Throws std::bad_alloc, as new does.
    explicit PageBuffer(size_t size)
        : bytes_(static_cast<uint8_t*>(::operator new[](size == 0 ? 1 : size, kAlignment))) {}

    uint8_t* data() const noexcept { return bytes_.get(); }

  private:
    struct Free {
        void operator()(uint8_t* p) const noexcept { ::operator delete[](p, kAlignment); }
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
};

} // namespace tavrik
