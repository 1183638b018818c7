#pragma once
// Expected-error checks shared by the C++ tests.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace kelvo_test {

/// What a call threw, as "<kind>: <message>", for tables of expected errors.
inline std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "nothing";
}

/// The message of the E that f throws, or "no error".
template <typename E>
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "no error";
}

/// f must throw E with exactly `text` as its message.
template <typename E>
void expectThrowWith(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace kelvo_test
