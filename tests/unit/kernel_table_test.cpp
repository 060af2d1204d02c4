// The kernel table: a row runs only where the CPU has every feature of its compile targets, and
// the chosen row is the first such one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scanner/cpu_features.h"
#include "scanner/kernel_table.h"

namespace {

using tavrik::detail::cpu_features_known;
using tavrik::detail::cpu_has_all;
using tavrik::detail::KernelRow;

TEST(KernelTable, EveryFeatureOfEveryRowIsOneTheCheckKnows) {
    for (const KernelRow& r : tavrik::detail::kernel_rows())
        EXPECT_TRUE(cpu_features_known(r.features)) << r.name << ": " << r.features;
    EXPECT_FALSE(cpu_features_known("avx2,no-such-feature"));
    EXPECT_FALSE(cpu_has_all("avx2,no-such-feature"));
    EXPECT_TRUE(cpu_has_all(""));
}

TEST(KernelTable, TheBestRowIsTheFirstWhoseFeaturesThisCpuHasAll) {
    const auto rows = tavrik::detail::kernel_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_STREQ(rows.back().features, "");
    const KernelRow* first = nullptr;
    for (const KernelRow& r : rows)
        if (first == nullptr && cpu_has_all(r.features)) first = &r;
    EXPECT_EQ(&tavrik::detail::best_kernel_row(), first);
}

TEST(KernelTable, ForcingASearchKernelForcesTheCsvKernelOfItsRow) {
    for (auto k : {tavrik::SearchKernel::word, tavrik::SearchKernel::sse2,
                   tavrik::SearchKernel::avx2, tavrik::SearchKernel::avx512}) {
        if (!tavrik::testing::supported(k)) continue;
        tavrik::testing::force_search_kernel(k);
        const KernelRow& r = tavrik::detail::active_kernel_row();
        EXPECT_EQ(r.level, k);
        EXPECT_TRUE(cpu_has_all(r.features)) << r.name;
        EXPECT_EQ(tavrik::detail::active_csv_kernel().skim, r.csv->skim) << r.name;
        EXPECT_EQ(tavrik::detail::active_find_byte(), r.search->find_byte) << r.name;
    }
    tavrik::testing::force_search_kernel(tavrik::testing::best_search_kernel());
    EXPECT_STREQ(tavrik::testing::active_kernel_name(), tavrik::testing::best_kernel_name());
}

// Run by the CPU-model test under an emulated CPU, which names the row it expects there.
TEST(KernelTable, TheBestRowIsTheOneExpectedForThisCpuModel) {
    const char* expected = std::getenv("TAVRIK_EXPECTED_KERNEL");
    if (expected == nullptr) GTEST_SKIP() << "TAVRIK_EXPECTED_KERNEL is not set";
    EXPECT_STREQ(tavrik::testing::best_kernel_name(), expected);
}

} // namespace
