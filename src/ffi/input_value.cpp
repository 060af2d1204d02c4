/*
 * Stands between the C caller's tavrik_input and the planner's PlanInput. A call first runs
 * input_fault, which copies the struct and checks the one source its kind selects, then builds the
 * planner's value from that copy with plan_input. If the planner then fails, about_input marks the
 * error with the source it concerns. The three share no state, but plan_input relies on
 * input_fault having passed.
 */
#include "ffi/input_value.h"

#include <string_view>
#include <type_traits>

#include "ffi/versioned_struct.h"

namespace tavrik {
namespace {

// Goes into each PlanConfig built here; the caller has no field to change it.
constexpr uint64_t kScanBufferBytes = 1048576;

// plan_input hands the caller's function pointer to the planner unchanged, so both sides must
// declare exactly the same type.
static_assert(std::is_same_v<tavrik_read_fn, ReadFn>);

} // namespace

// Success is a null message alone: a good path input still returns ErrorField::Path, so callers
// must test message before looking at field.
RuleFault input_fault(const tavrik_input* in, tavrik_input& input) noexcept {
    if (in == nullptr) return {"input is null", ErrorField::Input};
    if (const char* e = read_versioned(in, &input, "input.struct_size is too small",
                                       "input has fields this library does not know (built for "
                                       "a newer tavrik)"))
        return {e, ErrorField::Input};
    // Only the source that kind selects is checked; a path input with fd -1 passes.
    switch (input.kind) {
    case TAVRIK_INPUT_PATH:
        return {input.path == nullptr ? "path is null" : nullptr, ErrorField::Path};
    case TAVRIK_INPUT_FD:
        return {input.fd < 0 ? "fd must be >= 0" : nullptr, ErrorField::Fd};
    case TAVRIK_INPUT_READER:
        return {input.read == nullptr ? "read is null" : nullptr, ErrorField::Read};
    default:
        return {"input.kind must be 0 (path), 1 (fd) or 2 (reader)", ErrorField::Input};
    }
}

PlanInput plan_input(const tavrik_input& in) {
    // Any kind other than path or descriptor becomes Reader here, which is right only after
    // input_fault has refused unknown kinds.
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

IoError about_input(const tavrik_input& input, IoError e) {
    switch (e.error_kind()) {
    case ErrorKind::NotRegularFile:
    case ErrorKind::Os:
    case ErrorKind::Read:
    case ErrorKind::FileChanged: {
        // A field set closer to the failure is more exact than the one derived from kind, so it is
        // kept.
        if (e.field() != ErrorField::None) return e;
        const ErrorField field = input.kind == TAVRIK_INPUT_PATH ? ErrorField::Path
                                 : input.kind == TAVRIK_INPUT_FD ? ErrorField::Fd
                                                                 : ErrorField::Read;
        return std::move(e).about(field);
    }
    default:
        return e;
    }
}

} // namespace tavrik
