// Sixteen-byte vectors (SSE2 operations), for the SSE2 kernel and for the slices of 16 to 31
// bytes in the AVX2 kernel. Included inside a target's namespace and region, after
// <emmintrin.h>; no include guard, on purpose.

struct V128 {
    static constexpr size_t width = 16;
    static constexpr bool masked = false;
    using Half = void;
    using Reg = __m128i;
    using Hits = __m128i;
    using Bits = unsigned;

    static Reg splat(uint8_t b) noexcept { return _mm_set1_epi8(static_cast<char>(b)); }
    static Reg load(const uint8_t* p) noexcept {
        return _mm_load_si128(reinterpret_cast<const Reg*>(p));
    }
    static Reg loadu(const uint8_t* p) noexcept {
        return _mm_loadu_si128(reinterpret_cast<const Reg*>(p));
    }
    static Hits cmpeq(Reg x, Reg y) noexcept { return _mm_cmpeq_epi8(x, y); }
    static Hits and_(Hits x, Hits y) noexcept { return _mm_and_si128(x, y); }
    static Hits or_(Hits x, Hits y) noexcept { return _mm_or_si128(x, y); }
    static Bits movemask(Hits h) noexcept { return static_cast<Bits>(_mm_movemask_epi8(h)); }
    static bool testz(Hits h) noexcept { return movemask(h) == 0; }
};
