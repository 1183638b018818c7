// The header scanner against std::regex with the three expressions it
// replaces, on short random texts (where the backtracking matcher is safe).
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serialization/files/npy_header_scan.hpp"

namespace {

using kelvo::io::detail::scanNpyHeaderText;

// Each random text must give the same result as std::regex_search for all three keys: the same
// presence flag and the same captured text or boolean. The scanner therefore has to find the same
// leftmost match as the regex, not just some match.
TEST(NpyHeaderScan, AgreesWithEcmaScriptRegexOnRandomHeaders) {
    const std::regex descr_re("'descr'\\s*:\\s*'([^']+)'", std::regex::ECMAScript);
    const std::regex order_re("'fortran_order'\\s*:\\s*(True|False)", std::regex::ECMAScript);
    // The lazy group stops at the first closing parenthesis that can follow optional whitespace,
    // and the \s* on both sides trims it away. For "'shape': ( 1, 23 )" the captured text is "1,
    // 23".
    const std::regex shape_re("'shape'\\s*:\\s*\\(\\s*(.*?)\\s*\\)", std::regex::ECMAScript);
    // The tokens mix whole keys, truncated words, lone quotes, separators, whitespace variants and
    // a NUL byte. Random concatenations of them give near-misses as well as real matches.
    const std::vector<std::string> tokens = {"'descr'",
                                             "'shape'",
                                             "'fortran_order'",
                                             ":",
                                             ": ",
                                             "(",
                                             ")",
                                             "'",
                                             "''",
                                             " ",
                                             "  ",
                                             "\t",
                                             "\r",
                                             "\n",
                                             "\v",
                                             "\f",
                                             "True",
                                             "False",
                                             "Tru",
                                             "<f8",
                                             "<i4",
                                             ",",
                                             ", ",
                                             "1",
                                             "23",
                                             "x",
                                             std::string(1, '\0'),
                                             "{",
                                             "}",
                                             "'descr': '",
                                             "'shape': (",
                                             "\xe2\x80\xa8",
                                             "\x85",
                                             "\xa0"};
    // A fixed seed makes every run produce the same 5000 texts, so a failing input can be
    // reproduced.
    std::mt19937_64 rng(20261214);
    int matched_shapes = 0;
    for (int iter = 0; iter < 5000; ++iter) {
        std::string text;
        // Since rng() % 24 ranges from 0 to 23, a text holds at most 23 tokens and can be empty.
        // This keeps inputs short enough for the backtracking std::regex.
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) text += tokens[rng() % tokens.size()];
        const auto got = scanNpyHeaderText(text);
        std::smatch m;
        // Each assertion failure below also prints the escaped input text, so the offending case
        // can be read from the log.
        SCOPED_TRACE(::testing::PrintToString(text));
        const bool d = std::regex_search(text, m, descr_re);
        ASSERT_EQ(got.has_descr, d);
        if (d) {
            ASSERT_EQ(std::string(got.descr), m[1].str());
        }
        const bool o = std::regex_search(text, m, order_re);
        ASSERT_EQ(got.has_fortran_order, o);
        if (o) {
            // The flag is true only when the captured alternative is "True". The "Tru" token can
            // never complete the alternation on its own.
            ASSERT_EQ(got.fortran_order, m[1].str() == "True");
        }
        const bool s = std::regex_search(text, m, shape_re);
        ASSERT_EQ(got.has_shape, s);
        if (s) {
            ASSERT_EQ(std::string(got.shape), m[1].str());
            ++matched_shapes;
        }
    }
    // Without this floor, a token table that rarely formed a complete shape entry would leave the
    // shape comparison almost untested while still passing.
    EXPECT_GT(matched_shapes, 100);  // the table exercises the lazy group
}

}  // namespace
