// The byte search and the pair search, written once over a vector type V and compiled once per
// instruction set: each kernels/<isa>.cpp includes this file inside its own namespace and
// target region, after defining its vector types. No include guard, on purpose.
//
// A vector type V provides:
//   width                      bytes per vector, a power of two
//   Reg, Hits, Bits            a vector of bytes, the result of a compare, a bit per lane
//   splat(b), load(p), loadu(p)   aligned load: p % width == 0
//   cmpeq(x, y) -> Hits, and_(h, h), or_(h, h), testz(h) (true when no lane is set),
//   movemask(h) -> Bits (bit j = lane j)
//   masked                     true when load_first(p, n) reads lanes [0, n) of p and nothing
//                              else (the other lanes read as zero); then first_lanes(n) is the
//                              Bits of those lanes
//   Half                       the vector for slices narrower than width when not masked (void
//                              below 16 bytes, where the word kernels take over)
//
// Both searches share the preconditions of search_kernels.h: p[0 .. n) is readable and no byte
// outside it is read. A slice of at least width bytes is covered by whole vectors: the first
// and the last may overlap bytes already examined, which never hold a match, so the lowest hit
// of an overlapping vector is still the first match. A masked target reads the last partial
// vector with a masked load instead.

// Index of the lowest set bit; m != 0.
inline size_t lowest(uint64_t m) noexcept {
    return static_cast<size_t>(__builtin_ctzll(m));
}

// The first hit of four consecutive vectors of which at least one has a hit. The vector that
// holds it is random, so it is picked without branches where the masks fit in 64-bit words.
template <class V>
inline size_t first_of_four(typename V::Hits h0, typename V::Hits h1, typename V::Hits h2,
                            typename V::Hits h3) noexcept {
    constexpr size_t W = V::width;
    const uint64_t m0 = V::movemask(h0), m1 = V::movemask(h1);
    const uint64_t m2 = V::movemask(h2), m3 = V::movemask(h3);
    if constexpr (W == 16) {
        return lowest(m0 | m1 << 16 | m2 << 32 | m3 << 48);
    } else if constexpr (W == 32) {
        const uint64_t lo = m0 | m1 << 32, hi = m2 | m3 << 32;
        const uint64_t first = lo != 0 ? lo : hi;
        return (lo != 0 ? 0 : 64) + lowest(first);
    } else {
        if (m0 != 0) return lowest(m0);
        if (m1 != 0) return W + lowest(m1);
        if (m2 != 0) return 2 * W + lowest(m2);
        return 3 * W + lowest(m3);
    }
}

// --- Byte search --------------------------------------------------------------------------------
// One unaligned vector at p, then aligned vectors from the first aligned address after p, four
// per step behind a single branch (the OR of their compares), then single vectors, then the
// last vector. Aligned loads never straddle a cache line, which is what keeps a long scan at
// memory speed.

template <class V> size_t find_byte(const uint8_t* p, size_t n, uint8_t d) noexcept;

template <class V> inline size_t find_byte_narrow(const uint8_t* p, size_t n, uint8_t d) noexcept {
    if constexpr (V::masked) {
        const auto m = V::movemask(V::cmpeq(V::load_first(p, n), V::splat(d))) & V::first_lanes(n);
        return m != 0 ? lowest(m) : npos;
    } else if constexpr (std::is_void_v<typename V::Half>) {
        return find_byte_short(p, n, d);
    } else {
        return find_byte<typename V::Half>(p, n, d);
    }
}

template <class V> size_t find_byte(const uint8_t* p, size_t n, uint8_t d) noexcept {
    constexpr size_t W = V::width;
    // A masked target takes exactly one vector's worth in one masked load too.
    if (n < W + (V::masked ? 1 : 0)) return find_byte_narrow<V>(p, n, d);
    const typename V::Reg v = V::splat(d);
    if (const auto m = V::movemask(V::cmpeq(V::loadu(p), v))) return lowest(m);
    size_t i = W - (reinterpret_cast<uintptr_t>(p) & (W - 1));
    for (; i + 4 * W <= n; i += 4 * W) {
        const auto h0 = V::cmpeq(V::load(p + i), v);
        const auto h1 = V::cmpeq(V::load(p + i + W), v);
        const auto h2 = V::cmpeq(V::load(p + i + 2 * W), v);
        const auto h3 = V::cmpeq(V::load(p + i + 3 * W), v);
        if (!V::testz(V::or_(V::or_(h0, h1), V::or_(h2, h3))))
            return i + first_of_four<V>(h0, h1, h2, h3);
    }
    for (; i + W <= n; i += W)
        if (const auto m = V::movemask(V::cmpeq(V::load(p + i), v))) return i + lowest(m);
    if (i < n) {
        if constexpr (V::masked) {
            const auto m =
                V::movemask(V::cmpeq(V::load_first(p + i, n - i), v)) & V::first_lanes(n - i);
            if (m != 0) return i + lowest(m);
        } else {
            if (const auto m = V::movemask(V::cmpeq(V::loadu(p + n - W), v)))
                return n - W + lowest(m);
        }
    }
    return npos;
}

// --- Pair search --------------------------------------------------------------------------------
// Position i is a hit when p[i] == a and p[i + gap] == b: two loads per vector of positions,
// compared and ANDed, four vectors per step behind a single branch. As in the byte search, the
// loads of p[i] are aligned after the first vector; the loads of p[i + gap] cannot all be, but
// they read the lines the scan is streaming through anyway, so there is no second pass over
// the data.

template <class V> size_t find_pair(const uint8_t*, size_t, size_t, uint8_t, uint8_t) noexcept;

// Hits at q[0 .. width); q is aligned when Aligned is true.
template <class V, bool Aligned>
inline typename V::Hits pair_hits(const uint8_t* q, size_t gap, typename V::Reg va,
                                  typename V::Reg vb) noexcept {
    const typename V::Reg x = Aligned ? V::load(q) : V::loadu(q);
    return V::and_(V::cmpeq(x, va), V::cmpeq(V::loadu(q + gap), vb));
}

template <class V>
inline size_t find_pair_narrow(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                               uint8_t b) noexcept {
    if constexpr (V::masked) {
        const auto m = V::movemask(V::and_(V::cmpeq(V::load_first(p, count), V::splat(a)),
                                           V::cmpeq(V::load_first(p + gap, count), V::splat(b)))) &
                       V::first_lanes(count);
        return m != 0 ? lowest(m) : npos;
    } else if constexpr (std::is_void_v<typename V::Half>) {
        return find_pair_word(p, count, gap, a, b);
    } else {
        return find_pair<typename V::Half>(p, count, gap, a, b);
    }
}

template <class V>
size_t find_pair(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept {
    constexpr size_t W = V::width;
    if (count < W) return find_pair_narrow<V>(p, count, gap, a, b);
    const typename V::Reg va = V::splat(a);
    const typename V::Reg vb = V::splat(b);
    if (const auto m = V::movemask(pair_hits<V, false>(p, gap, va, vb))) return lowest(m);
    size_t i = W - (reinterpret_cast<uintptr_t>(p) & (W - 1));
    for (; i + 4 * W <= count; i += 4 * W) {
        const auto h0 = pair_hits<V, true>(p + i, gap, va, vb);
        const auto h1 = pair_hits<V, true>(p + i + W, gap, va, vb);
        const auto h2 = pair_hits<V, true>(p + i + 2 * W, gap, va, vb);
        const auto h3 = pair_hits<V, true>(p + i + 3 * W, gap, va, vb);
        if (!V::testz(V::or_(V::or_(h0, h1), V::or_(h2, h3))))
            return i + first_of_four<V>(h0, h1, h2, h3);
    }
    for (; i + W <= count; i += W)
        if (const auto m = V::movemask(pair_hits<V, true>(p + i, gap, va, vb)))
            return i + lowest(m);
    if (i < count) {
        if constexpr (V::masked) {
            if (const size_t j = find_pair_narrow<V>(p + i, count - i, gap, a, b); j != npos)
                return i + j;
        } else {
            if (const auto m = V::movemask(pair_hits<V, false>(p + count - W, gap, va, vb)))
                return count - W + lowest(m);
        }
    }
    return npos;
}
