// A test fixture parameterised by search kernel: each test runs once per kernel, with that
// kernel forced for the searches and the chunking and partitioning built on them. A kernel this
// CPU lacks is skipped, never faked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "scanner/search_kernels.h"

namespace tavrik::test {

class PerKernel : public ::testing::TestWithParam<SearchKernel> {
  protected:
    void SetUp() override {
        if (!tavrik::testing::supported(GetParam()))
            GTEST_SKIP() << tavrik::testing::kernel_name(GetParam()) << " not supported here";
        tavrik::testing::force_search_kernel(GetParam());
        ASSERT_EQ(tavrik::testing::active_search_kernel(), GetParam());
    }
    void TearDown() override {
        tavrik::testing::force_search_kernel(tavrik::testing::best_search_kernel());
    }
};

inline std::string kernel_param_name(const ::testing::TestParamInfo<SearchKernel>& info) {
    return tavrik::testing::kernel_name(info.param);
}

#define TAVRIK_ALL_KERNELS(Suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Kernels, Suite,                                                                            \
        ::testing::Values(tavrik::SearchKernel::word, tavrik::SearchKernel::sse2,                  \
                          tavrik::SearchKernel::avx2, tavrik::SearchKernel::avx512),               \
        tavrik::test::kernel_param_name)

} // namespace tavrik::test
