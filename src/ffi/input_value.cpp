#include "ffi/input_value.h"

#include <string_view>
#include <type_traits>

#include "ffi/versioned_struct.h"

namespace tavrik {
namespace {

constexpr uint64_t kScanBufferBytes = 1048576;

static_assert(std::is_same_v<tavrik_read_fn, ReadFn>);

} // namespace

const char* input_error(const tavrik_input* in, tavrik_input& input) noexcept {
    if (in == nullptr) return "input is null";
    if (const char* e = read_versioned(in, &input, "input.struct_size is too small",
                                       "input has fields this library does not know (built for "
                                       "a newer tavrik)"))
        return e;
    switch (input.kind) {
    case TAVRIK_INPUT_PATH:
        return input.path == nullptr ? "path is null" : nullptr;
    case TAVRIK_INPUT_FD:
        return input.fd < 0 ? "fd must be >= 0" : nullptr;
    case TAVRIK_INPUT_READER:
        return input.read == nullptr ? "read is null" : nullptr;
    default:
        return "input.kind must be 0 (path), 1 (fd) or 2 (reader)";
    }
}

PlanInput plan_input(const tavrik_input& in) {
    PlanInput input;
    input.kind = in.kind == TAVRIK_INPUT_PATH ? PlanInput::Kind::Path
                 : in.kind == TAVRIK_INPUT_FD ? PlanInput::Kind::Fd
                                              : PlanInput::Kind::Reader;
    // The path's bytes go to the OS unchanged, as tavrik_open passes them: converting them to
    // text would name a different file whenever they are not valid UTF-8.
    if (in.path != nullptr) input.path = std::string_view(in.path);
    input.fd = in.fd;
    input.read = in.read;
    input.context = in.context;
    input.size = in.size;
    input.config =
        PlanConfig{in.window_bytes, kScanBufferBytes, static_cast<SourceMode>(in.source_mode)};
    return input;
}

} // namespace tavrik
