// Sixteen- and thirty-two-byte vectors: SSE2 operations for the SSE2 kernel and for the slices of
// 16 to 31 bytes in the AVX2 kernel, AVX2 operations for the AVX2 kernel and the AVX-512 kernel's
// pair search. Each width's operations are compiled only where that width is used. Included
// inside a target's namespace and region, after <immintrin.h>; no include guard, on purpose.

// The register of W bytes (std::conditional would drop the vector types' attributes).
template <size_t W> struct VecReg;
template <> struct VecReg<16> { using type = __m128i; };
template <> struct VecReg<32> { using type = __m256i; };

template <size_t W> struct VecSse {
    static_assert(W == 16 || W == 32);
    static constexpr bool kWide = W == 32;
    static constexpr size_t width = W;
    static constexpr bool masked = false;
    using Half = std::conditional_t<kWide, VecSse<16>, void>;
    using Reg = typename VecReg<W>::type;
    using Hits = Reg;
    using Bits = unsigned;

    static Reg splat(uint8_t b) noexcept {
        if constexpr (kWide)
            return _mm256_set1_epi8(static_cast<char>(b));
        else
            return _mm_set1_epi8(static_cast<char>(b));
    }
    static Reg load(const uint8_t* p) noexcept {
        if constexpr (kWide)
            return _mm256_load_si256(reinterpret_cast<const Reg*>(p));
        else
            return _mm_load_si128(reinterpret_cast<const Reg*>(p));
    }
    static Reg loadu(const uint8_t* p) noexcept {
        if constexpr (kWide)
            return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p));
        else
            return _mm_loadu_si128(reinterpret_cast<const Reg*>(p));
    }
    static Hits cmpeq(Reg x, Reg y) noexcept {
        if constexpr (kWide)
            return _mm256_cmpeq_epi8(x, y);
        else
            return _mm_cmpeq_epi8(x, y);
    }
    static Hits and_(Hits x, Hits y) noexcept {
        if constexpr (kWide)
            return _mm256_and_si256(x, y);
        else
            return _mm_and_si128(x, y);
    }
    static Hits or_(Hits x, Hits y) noexcept {
        if constexpr (kWide)
            return _mm256_or_si256(x, y);
        else
            return _mm_or_si128(x, y);
    }
    static Bits movemask(Hits h) noexcept {
        if constexpr (kWide)
            return static_cast<Bits>(_mm256_movemask_epi8(h));
        else
            return static_cast<Bits>(_mm_movemask_epi8(h));
    }
    // SSE2 has no test of a whole register: its mask serves.
    static bool testz(Hits h) noexcept {
        if constexpr (kWide)
            return _mm256_testz_si256(h, h) != 0;
        else
            return movemask(h) == 0;
    }
};

using V128 = VecSse<16>;
using V256 = VecSse<32>;
