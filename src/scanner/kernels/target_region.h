// Compiles a stretch of code for one instruction set: every function defined between
// TAVRIK_TARGET_BEGIN(TAVRIK_AVX2_SEARCH) and TAVRIK_TARGET_END, inline and member functions
// included, carries that target. Include every header (the standard library, the intrinsics)
// before BEGIN, so that no function from them is compiled for the target: an out-of-line copy of
// a shared inline function compiled for AVX2 could otherwise be picked by the linker for the
// baseline callers too. The code inside lives in a namespace of its own for the same reason.
//
// The target strings are named here once: the kernel table (kernel_table.cpp) requires exactly
// these features of the CPU before it lets the code compiled for them run.
#pragma once

#define TAVRIK_AVX2_SEARCH "avx2,bmi,bmi2,popcnt"
#define TAVRIK_AVX2_CSV "avx2,bmi,bmi2,popcnt,pclmul"
#define TAVRIK_AVX512_SEARCH "avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt"
#define TAVRIK_AVX512_CSV                                                                          \
    "avx512f,avx512bw,avx512vl,avx512cd,avx512vpopcntdq,vpclmulqdq,avx2,bmi,bmi2,popcnt,pclmul"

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
