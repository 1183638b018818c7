// Persistence images: worked examples, degenerate sigmas and bounds, and the
// size checks made before anything is allocated.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/persistence_image.hpp"

namespace {

using kelvo::algorithms::compute_persistence_image;
using kelvo::algorithms::PersistenceImage;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
PersistenceImage image_of(const std::vector<double>& flat, int resolution, double sigma) {
    std::vector<T> values(flat.begin(), flat.end());
    return compute_persistence_image<T>(std::span<const T>(values), values.size() / 2, resolution, sigma);
}

void expect_shape(const PersistenceImage& im, int resolution) {
    // ASSERT failures here only leave this helper; the calling test goes on to its next check.
    ASSERT_EQ(im.image.size(), static_cast<std::size_t>(resolution));
    for (const auto& row : im.image) ASSERT_EQ(row.size(), static_cast<std::size_t>(resolution));
}

void expect_all(const PersistenceImage& im, double value) {
    for (const auto& row : im.image) {
        // Exact equality, so a NaN cell fails here even when the expected value is 0.
        for (double cell : row) EXPECT_EQ(cell, value);
    }
}

void expect_zero_bounds(const PersistenceImage& im) {
    EXPECT_EQ(im.birth_min, 0.0);
    EXPECT_EQ(im.birth_max, 0.0);
    EXPECT_EQ(im.persistence_min, 0.0);
    EXPECT_EQ(im.persistence_max, 0.0);
}

TEST(PersistenceImage, NoUsablePairGivesZeroImageAndZeroBounds) {
    const std::vector<std::vector<double>> diagrams = {
        {}, {0, kInf, 1, kInf}, {2, 1, 3, 3}, {kNaN, 1, 0, kNaN, 0, -kInf}};
    for (const auto& d : diagrams) {
        for (auto im : {image_of<double>(d, 5, 0.1), image_of<float>(d, 5, 0.1)}) {
            expect_shape(im, 5);
            expect_all(im, 0.0);
            expect_zero_bounds(im);
            // Even with no pair, the grid keeps its full shape and the inputs are echoed back,
            // while every bound stays 0.
            EXPECT_EQ(im.resolution, 5);
            EXPECT_EQ(im.sigma, 0.1);
        }
    }
}

TEST(PersistenceImage, SinglePairWithUnitRanges) {
    // Both ranges are 0 and count as 1: v = w = 0, windows 0 .. 2.
    for (auto im : {image_of<double>({1, 3}, 3, 1.0), image_of<float>({1, 3}, 3, 1.0)}) {
        expect_shape(im, 3);
        EXPECT_EQ(im.birth_min, 1.0);
        EXPECT_EQ(im.birth_max, 1.0);
        EXPECT_EQ(im.persistence_min, 2.0);
        EXPECT_EQ(im.persistence_max, 2.0);
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                // The pair sits at grid position 0 on both axes, so the cell at column j, row k
                // lies j and k units from it. With sigma 1 it gets exp(-(j² + k²) / 2), which
                // peaks at exactly 1. For example, cell [1][2] is exp(-2.5) ≈ 0.082.
                EXPECT_NEAR(im.image[k][j], std::exp(-(j * j + k * k) / 2.0), 1e-15);
            }
        }
    }
}

TEST(PersistenceImage, ResolutionOneCountsUsablePairs) {
    // Pairs (0, 1), (2, 5) and (3, 4) are usable; (1, inf) and (4, 4) are not. With one cell,
    // every position scales to 0, so each usable pair adds exp(0) = 1, for 3.
    const auto im = image_of<double>({0, 1, 2, 5, 3, 4, 1, kInf, 4, 4}, 1, 0.5);
    expect_shape(im, 1);
    EXPECT_EQ(im.image[0][0], 3.0);
}

TEST(PersistenceImage, ResolutionZeroKeepsBounds) {
    // A zero resolution still computes the bounds: births 0 and 2, persistences 1 and 3.
    const auto im = image_of<double>({0, 1, 2, 5}, 0, 0.1);
    EXPECT_TRUE(im.image.empty());
    EXPECT_EQ(im.birth_min, 0.0);
    EXPECT_EQ(im.birth_max, 2.0);
    EXPECT_EQ(im.persistence_min, 1.0);
    EXPECT_EQ(im.persistence_max, 3.0);
}

TEST(PersistenceImage, DefaultSigmaTouchesOneOrTwoCellsPerAxis) {
    // Births span 0 .. 1 and persistences 1 .. 2, so positions are 63 * the
    // offsets: the third pair sits near v = 32.9, w = 31.8, whose windows
    // trunc(x - 0.3) .. trunc(x + 0.3) are columns 32 .. 33 and rows 31 .. 32.
    const double b = 32.9 / 63.0;
    const double p = 1.0 + 31.8 / 63.0;
    const auto im = image_of<double>({0, 1, 1, 3, b, b + p}, 64, 0.1);
    expect_shape(im, 64);
    // Pair (0, 1) sits at v = w = 0, and no other pair's window reaches cell 0, 0, so that cell is
    // exactly its own factor 1.
    EXPECT_EQ(im.image[0][0], 1.0);  // first pair: window 0 .. 0 on both axes
    for (int k : {31, 32}) {
        for (int j : {32, 33}) EXPECT_GT(im.image[k][j], 0.0) << k << "," << j;
    }
    // At one cell from the pair, the Gaussian with sigma 0.1 would still be nonzero. Exact zeros
    // around the window show that cells outside it get no contribution at all.
    for (int k = 28; k < 36; ++k) {
        for (int j = 28; j < 36; ++j) {
            if ((k == 31 || k == 32) && (j == 32 || j == 33)) continue;
            EXPECT_EQ(im.image[k][j], 0.0) << k << "," << j;
        }
    }
}

TEST(PersistenceImage, ZeroSigmaMakesCellsUnderGridPointsNaN) {
    // Births 0 and 1, persistences 1 and 2: both pairs sit on grid points.
    const auto im = image_of<double>({0, 1, 1, 3}, 4, 0.0);
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) {
            if ((k == 0 && j == 0) || (k == 3 && j == 3)) {
                EXPECT_TRUE(std::isnan(im.image[k][j]));
            } else {
                EXPECT_EQ(im.image[k][j], 0.0) << k << "," << j;
            }
        }
    }
}

TEST(PersistenceImage, IdenticalPairsDoubleTheImage) {
    const auto one = image_of<double>({0.3, 2}, 16, 2.0);
    const auto twice = image_of<double>({0.3, 2, 0.3, 2}, 16, 2.0);
    for (int k = 0; k < 16; ++k) {
        // Adding a value to itself doubles it exactly in floating point, so exact equality holds
        // cell by cell.
        for (int j = 0; j < 16; ++j) EXPECT_EQ(twice.image[k][j], 2.0 * one.image[k][j]);
    }
}

TEST(PersistenceImage, DegenerateSigmasAndBoundsConvertNothingUnsafe) {
    // The pairs are (0, 1), (0.25, 2) and (1, 1.5), all usable, so a factor of 1 everywhere sums
    // to 3.
    const std::vector<double> d = {0, 1, 0.25, 2, 1, 1.5};
    // NaN and negative widths: every window is empty.
    expect_all(image_of<double>(d, 8, kNaN), 0.0);
    expect_all(image_of<double>(d, 8, -1.0), 0.0);
    expect_all(image_of<double>(d, 8, -kInf), 0.0);
    // A huge width: every window is the whole grid and every factor 1.
    expect_all(image_of<double>(d, 8, 1e300), 3.0);
    // A -inf birth makes the birth range infinite: every position is NaN.
    const auto inf_birth = image_of<double>({-kInf, 1, 0, 2}, 8, 1.0);
    expect_all(inf_birth, 0.0);
    EXPECT_EQ(inf_birth.birth_min, -kInf);
    // Float persistences that overflow to +inf.
    const float fmax = std::numeric_limits<float>::max();
    const auto overflow = image_of<float>({-fmax, fmax, 0, 1}, 8, 1.0);
    // In float, fmax - (-fmax) overflows, and the reported bound is +inf rather than a clipped
    // value.
    EXPECT_EQ(overflow.persistence_max, kInf);
    expect_shape(overflow, 8);
    // Bounds beyond the double range of a difference.
    const double dmax = std::numeric_limits<double>::max();
    const auto wide = image_of<double>({-dmax, 0, dmax, dmax, 0, 1}, 8, 1.0);
    expect_shape(wide, 8);
}

TEST(PersistenceImage, ReadsExactlyNPairs) {
    std::vector<double> values = {0, 1, 0.5, 2, 100, 1000};
    const auto want = image_of<double>({0, 1, 0.5, 2}, 8, 1.0);
    // A zero-length span with n = 2: only the first two pairs count. birth_max is 0.5, not 100.
    const auto zero_span = compute_persistence_image<double>(std::span<const double>(values.data(), 0), 2, 8, 1.0);
    EXPECT_EQ(zero_span.image, want.image);
    EXPECT_EQ(zero_span.birth_max, 0.5);
}

TEST(PersistenceImage, SizeErrorsBeforeAllocation) {
    const std::vector<double> d = {0, 1};
    // A negative resolution names its argument.
    const std::vector<std::pair<std::vector<double>, int>> negative = {{d, -1}, {{}, -3}};
    for (const auto& [diagram, resolution] : negative) {
        try {
            image_of<double>(diagram, resolution, 0.1);
            ADD_FAILURE() << "no length_error for resolution " << resolution;
        } catch (const std::length_error& e) {
            EXPECT_EQ(std::string(e.what()), "resolution must not be negative, got " + std::to_string(resolution));
        }
    }
    // INT_MAX^2 cells overflow 64-bit byte counts.
    EXPECT_THROW(image_of<double>(d, INT_MAX, 0.1), std::bad_alloc);
    // The full grid is built even with no pairs, so an empty float diagram hits the same limit.
    EXPECT_THROW(image_of<float>({}, INT_MAX, 0.1), std::bad_alloc);
}

}  // namespace
