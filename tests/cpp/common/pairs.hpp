#pragma once
// Comparing persistence pairs in the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "persistence/records.hpp"

namespace kelvo_test {

/// The canonical order: dimension, then birth, then death.
inline bool canonicalLess(const kelvo::Pair& a, const kelvo::Pair& b) {
    if (a.dimension != b.dimension) return a.dimension < b.dimension;
    if (a.birth != b.birth) return a.birth < b.birth;
    return a.death < b.death;
}

inline std::vector<kelvo::Pair> sorted(std::vector<kelvo::Pair> p) {
    std::sort(p.begin(), p.end(), canonicalLess);
    return p;
}

inline std::string show(const std::vector<kelvo::Pair>& ps) {
    std::string s;
    char buf[96];
    for (const kelvo::Pair& p : ps) {
        std::snprintf(buf, sizeof buf, "(%d: %.17g, %.17g) ", p.dimension, p.birth, p.death);
        s += buf;
    }
    return s;
}

/// Bitwise agreement of two lists, pair by pair in the given order.
inline void expectIdenticalPairs(const std::vector<kelvo::Pair>& got, const std::vector<kelvo::Pair>& want) {
    ASSERT_EQ(got.size(), want.size()) << "got " << show(got) << "\nwant " << show(want);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].dimension, want[i].dimension) << i;
        EXPECT_EQ(std::memcmp(&got[i].birth, &want[i].birth, sizeof(double)), 0) << i << " " << show({got[i], want[i]});
        EXPECT_EQ(std::memcmp(&got[i].death, &want[i].death, sizeof(double)), 0) << i << " " << show({got[i], want[i]});
    }
}

}  // namespace kelvo_test
