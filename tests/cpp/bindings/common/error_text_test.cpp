// Exception texts handed to Python must be valid UTF-8: valid_utf8_text keeps
// every well-formed sequence and writes each other byte as \xNN, as Python's
// own "backslashreplace" decoding does.
#include <gtest/gtest.h>

#include <string>

#include "bindings/common/error_text.hpp"

namespace {

using kelvo::bindings::valid_utf8_text;

TEST(ValidUtf8Text, KeepsWellFormedSequencesAndEscapesEveryOtherByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xc3\xbcnic\xc3\xb6"
         "de \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xbcnic\xc3\xb6"
         "de \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"\xff", "\\xff"},
        {"a\x80z", "a\\x80z"},
        {"\xc3", "\\xc3"},                             // truncated two-byte sequence
        {"\xc3(", "\\xc3("},                           // bad continuation
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong three-byte form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},              // U+D7FF, just below the surrogates
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},      // U+10FFFF
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xf5\x80", "\\xf5\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},  // truncated at the end
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(valid_utf8_text(in), want) << in;
}

}  // namespace
