#pragma once
// What a call threw, as "<kind>: <message>", for tables of expected errors.
#include <functional>
#include <stdexcept>
#include <string>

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
