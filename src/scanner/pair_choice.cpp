#include "scanner/pair_choice.h"

#include "scanner/byte_rank.h"
#include "scanner/byte_search.h"

namespace tavrik::detail {

// Two different values make runs of one byte (the classic worst case of a first-byte filter)
// produce no candidates at all; two rare ones make candidates rare in ordinary text.
Pair choose_pair(const uint8_t* pat, size_t m) noexcept {
    size_t r1 = 0;
    for (size_t i = 1; i < m; ++i)
        if (kByteRank[pat[i]] < kByteRank[pat[r1]]) r1 = i;
    size_t r2 = npos;
    for (size_t i = 0; i < m; ++i)
        if (pat[i] != pat[r1] && (r2 == npos || kByteRank[pat[i]] < kByteRank[pat[r2]])) r2 = i;
    if (r2 == npos) r2 = r1 == 0 ? m - 1 : 0;
    return r1 < r2 ? Pair{r1, r2 - r1} : Pair{r2, r1 - r2};
}

} // namespace tavrik::detail
