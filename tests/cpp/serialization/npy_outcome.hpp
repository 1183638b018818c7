#pragma once
// The kind and text of the exception a call raises, for tables of expected
// failures.
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace kelvo_test {

struct Outcome {
    std::string kind;  // "ok", "runtime", "length", "invalid", "range", "other"
    std::string what;
    bool operator==(const Outcome&) const = default;
};

inline Outcome outcomeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::length_error& e) {
        return {"length", e.what()};
    } catch (const std::invalid_argument& e) {
        return {"invalid", e.what()};
    } catch (const std::out_of_range& e) {
        return {"range", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime", e.what()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
    return {"ok", ""};
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.kind << ": " << o.what; }

}  // namespace kelvo_test
