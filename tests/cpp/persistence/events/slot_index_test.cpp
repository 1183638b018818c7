// The hash index behind the engine and the event replay: its hash equals
// Simplex::Hash, and random inserts and erasures (with many colliding
// hashes, so that erasure must shift clusters back) agree with std::map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "core/algebra/simplex.hpp"
#include "persistence/events/event_stream.hpp"

namespace {

using kelvo::algebra::Simplex;
using kelvo::persistence::detail::simplexHash;
using kelvo::persistence::detail::SimplexSlotIndex;

TEST(SimplexSlotIndex, HashIsSimplexHash) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> id(-1000, 1 << 30);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<int> v(static_cast<std::size_t>(trial % 6));
        for (int& x : v) x = id(rng);
        const Simplex s(v);
        EXPECT_EQ(simplexHash(s.vertices()), Simplex::Hash{}(s));
    }
    EXPECT_EQ(simplexHash(Simplex({0, 1}).vertices()), 0x28cd94bfd1ULL);
}

// Keys are vertex lists; hashes are forced into a handful of values for half
// of the rounds so that long clusters form.
TEST(SimplexSlotIndex, AgreesWithAnOrderedMap) {
    for (int round = 0; round < 4; ++round) {
        const bool colliding = round % 2 == 1;
        std::mt19937 rng(100 + round);
        std::uniform_int_distribution<int> key_dist(0, 300);
        std::uniform_int_distribution<int> op(0, 2);
        std::vector<std::vector<int>> keys;  // position -> key
        std::map<std::vector<int>, std::uint64_t> truth;
        SimplexSlotIndex index;
        const auto of = [&keys](std::uint64_t i) -> const std::vector<int>& { return keys[i]; };
        const auto hash_of = [colliding](const std::vector<int>& k) {
            return colliding ? simplexHash(k) % 5 : simplexHash(k);
        };
        for (int step = 0; step < 4000; ++step) {
            const std::vector<int> key = {key_dist(rng), 1000 + key_dist(rng) % 7};
            const std::uint64_t h = hash_of(key);
            const auto it = truth.find(key);
            const std::uint64_t found = index.find(key, h, of);
            ASSERT_EQ(found == SimplexSlotIndex::npos, it == truth.end()) << "step " << step;
            if (it != truth.end()) {
                ASSERT_EQ(found, it->second);
            }
            if (op(rng) == 0) {
                EXPECT_EQ(index.erase(key, h, of), it != truth.end());
                if (it != truth.end()) truth.erase(it);
            } else if (it == truth.end()) {
                keys.push_back(key);
                index.insert(h, keys.size() - 1);
                truth.emplace(key, keys.size() - 1);
            }
            ASSERT_EQ(index.size(), truth.size());
        }
        for (const auto& [key, position] : truth) EXPECT_EQ(index.find(key, hash_of(key), of), position);
    }
}

}  // namespace
