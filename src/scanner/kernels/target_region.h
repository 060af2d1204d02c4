// Compiles a stretch of code for one instruction set: every function defined between
// TAVRIK_TARGET_BEGIN("avx2,...") and TAVRIK_TARGET_END, inline and member functions included,
// carries that target. Include every header (the standard library, the intrinsics) before
// BEGIN, so that no function from them is compiled for the target: an out-of-line copy of a
// shared inline function compiled for AVX2 could otherwise be picked by the linker for the
// baseline callers too. The code inside lives in a namespace of its own for the same reason.
#pragma once

#define TAVRIK_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define TAVRIK_TARGET_BEGIN(isa)                                                                   \
    TAVRIK_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define TAVRIK_TARGET_END TAVRIK_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define TAVRIK_TARGET_BEGIN(isa) TAVRIK_PRAGMA(GCC push_options) TAVRIK_PRAGMA(GCC target(isa))
#define TAVRIK_TARGET_END TAVRIK_PRAGMA(GCC pop_options)
#else
#error "tavrik's search kernels need GCC or clang"
#endif
