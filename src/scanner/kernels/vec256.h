// Thirty-two-byte vectors (AVX2 operations), for the AVX2 kernel and the AVX-512 kernel's pair
// search. Included inside a target's namespace and region, after <immintrin.h>, with the
// 16-byte vectors of vec128.h (the narrower vector); no include guard, on purpose.

struct V256 {
    static constexpr size_t width = 32;
    static constexpr bool masked = false;
    using Half = V128;
    using Reg = __m256i;
    using Hits = __m256i;
    using Bits = unsigned;

    static Reg splat(uint8_t b) noexcept { return _mm256_set1_epi8(static_cast<char>(b)); }
    static Reg load(const uint8_t* p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const Reg*>(p));
    }
    static Reg loadu(const uint8_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p));
    }
    static Hits cmpeq(Reg x, Reg y) noexcept { return _mm256_cmpeq_epi8(x, y); }
    static Hits and_(Hits x, Hits y) noexcept { return _mm256_and_si256(x, y); }
    static Hits or_(Hits x, Hits y) noexcept { return _mm256_or_si256(x, y); }
    static Bits movemask(Hits h) noexcept { return static_cast<Bits>(_mm256_movemask_epi8(h)); }
    static bool testz(Hits h) noexcept { return _mm256_testz_si256(h, h) != 0; }
};
