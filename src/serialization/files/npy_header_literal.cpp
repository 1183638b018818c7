#include "serialization/files/npy_header_literal.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::io::detail {

namespace {

constexpr int kMaxNesting = 32;
// NumPy's limit on the number of dimensions.
constexpr std::size_t kMaxDims = 64;
// Items kept of a sequence: the extents of a shape (one beyond NumPy's
// limit), the entries of the dictionary (three keys, one more that must be
// wrong).  Values below the dictionary's entries keep none, so the memory
// does not grow with the header.
constexpr std::size_t kKeptItems = kMaxDims + 1;
constexpr int kKeepItemsBelowDepth = 2;
constexpr std::size_t kMaxQuoted = 60;
constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

/// `text` printable: printable ASCII as it is, every other byte as \xNN,
/// cut to kMaxQuoted characters with "..." after.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMaxQuoted; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (text.size() > kMaxQuoted) out += "...";
    return out;
}

/// One literal value of the header, as far as the checks need it.
struct Value {
    enum class Kind { String, Integer, Boolean, None, Tuple, List, Dict, OtherNumber };
    Kind kind = Kind::None;
    std::string_view source;   // the value as written (parentheses around it excluded)
    std::string_view text;     // String: the characters between the quotes
    std::uint64_t number = 0;  // Integer: magnitude, valid when !too_big
    bool negative = false;     // Integer: a minus sign and a non-zero magnitude
    bool too_big = false;      // Integer: magnitude beyond the largest signed 64-bit value
    bool flag = false;         // Boolean
    std::vector<Value> items;  // Tuple, List: elements; Dict: key, value, key, value... (the first kKeptItems)
    std::size_t count = 0;     // Tuple, List: elements; Dict: entries (all of them)
};

bool isIdentStart(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) noexcept { return isIdentStart(c) || isDigit(c); }

int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

/// Reads `token` as a Python integer literal: decimal without leading zeros
/// (zeros alone allowed), or 0x / 0o / 0b with digits of that base; single
/// underscores between digits (and after the base prefix).  False when it
/// is no integer literal.
bool readIntegerLiteral(std::string_view token, Value& out) {
    unsigned base = 10;
    std::size_t i = 0;
    if (token.size() >= 2 && token[0] == '0' && !isDigit(token[1]) && token[1] != '_') {
        const char p = token[1];
        if (p == 'x' || p == 'X')
            base = 16;
        else if (p == 'o' || p == 'O')
            base = 8;
        else if (p == 'b' || p == 'B')
            base = 2;
        else
            return false;
        i = 2;
        if (i < token.size() && token[i] == '_') ++i;
    }
    if (i >= token.size()) return false;
    if (base == 10 && token[0] == '0') {
        // Zeros only.
        for (std::size_t j = 0; j < token.size(); ++j) {
            if (token[j] == '_') {
                if (j + 1 >= token.size() || token[j + 1] == '_') return false;
            } else if (token[j] != '0') {
                return false;
            }
        }
        out.number = 0;
        return true;
    }
    std::uint64_t value = 0;
    bool too_big = false;
    bool previous_digit = false;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '_') {
            if (!previous_digit || i + 1 >= token.size()) return false;
            previous_digit = false;
            continue;
        }
        const int d = digitValue(c);
        if (d >= static_cast<int>(base)) return false;
        previous_digit = true;
        if (too_big) continue;
        if (__builtin_mul_overflow(value, base, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(d), &value) || value > kMaxBytes) {
            too_big = true;
        }
    }
    out.number = too_big ? 0 : value;
    out.too_big = too_big;
    return true;
}

class LiteralParser {
public:
    explicit LiteralParser(std::string_view text) : t_(text) {}

    Value header() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t')) ++pos_;
        Value v = value(0, 0);
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\f')) ++pos_;
        while (pos_ < t_.size() && (t_[pos_] == '\r' || t_[pos_] == '\n' || t_[pos_] == '\f')) ++pos_;
        if (pos_ != t_.size()) fail("unexpected text after the value");
        return v;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(const char* what) const {
        throw std::invalid_argument("NPY header is not a Python literal that NumPy reads: " + std::string(what) +
                                    " at offset " + std::to_string(pos_) + " of \"" + printable(t_) + "\"");
    }

    char peek() const noexcept { return pos_ < t_.size() ? t_[pos_] : '\0'; }
    bool atEnd() const noexcept { return pos_ >= t_.size(); }

    /// Whitespace between tokens inside brackets (lines join there).
    void skipInner() noexcept {
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (c != ' ' && c != '\t' && c != '\f' && c != '\r' && c != '\n') break;
            ++pos_;
        }
    }

    /// One value.  `depth` counts the open brackets (for the nesting limit),
    /// `level` the containers the value is an item of (parentheses that only
    /// group do not count): items are kept below kKeepItemsBelowDepth.
    Value value(int depth, int level) {
        if (depth > kMaxNesting) fail("brackets nested too deeply");
        if (atEnd()) fail("a value is missing");
        const std::size_t start = pos_;
        const char c = peek();
        if (c == '{') return sequence(depth, level, '}', Value::Kind::Dict);
        if (c == '[') return sequence(depth, level, ']', Value::Kind::List);
        if (c == '(') return parenthesised(depth, level);
        if (c == '\'' || c == '"') return string();
        if (c == '+' || c == '-') {
            ++pos_;
            skipInner();
            if (!(isDigit(peek()) || peek() == '.')) fail("a sign must stand before a number");
            Value v = number();
            if (c == '-' && v.kind == Value::Kind::Integer && (v.too_big || v.number != 0)) v.negative = true;
            v.source = t_.substr(start, pos_ - start);
            return v;
        }
        if (isDigit(c) || c == '.') return number();
        if (isIdentStart(c)) {
            while (pos_ < t_.size() && isIdentChar(t_[pos_])) ++pos_;
            Value v;
            v.source = t_.substr(start, pos_ - start);
            if (v.source == "True" || v.source == "False") {
                v.kind = Value::Kind::Boolean;
                v.flag = v.source == "True";
            } else if (v.source == "None") {
                v.kind = Value::Kind::None;
            } else {
                pos_ = start;
                fail("a name that is no literal");
            }
            return v;
        }
        fail("an unexpected character");
    }

    Value string() {
        const std::size_t start = pos_;
        const char quote = t_[pos_++];
        while (pos_ < t_.size() && t_[pos_] != quote) {
            const char c = t_[pos_];
            if (c == '\\') fail("string escapes are not supported");
            if (c == '\n' || c == '\r') fail("a string runs past the end of its line");
            ++pos_;
        }
        if (atEnd()) fail("a string is not closed");
        ++pos_;
        Value v;
        v.kind = Value::Kind::String;
        v.source = t_.substr(start, pos_ - start);
        v.text = t_.substr(start + 1, pos_ - start - 2);
        return v;
    }

    /// A number token: the longest run of letters, digits, '_' and '.'.  An
    /// integer literal gives an Integer, anything else an OtherNumber (a
    /// float or a malformed number, both refused wherever they stand).
    Value number() {
        const std::size_t start = pos_;
        while (pos_ < t_.size() && (isIdentChar(t_[pos_]) || t_[pos_] == '.')) ++pos_;
        Value v;
        v.source = t_.substr(start, pos_ - start);
        v.kind = readIntegerLiteral(v.source, v) ? Value::Kind::Integer : Value::Kind::OtherNumber;
        return v;
    }

    /// Counts `item` in `seq` and keeps it when seq is shallow enough and
    /// holds fewer than kKeptItems.
    static void keep(Value& seq, Value&& item, int level) {
        if (level < kKeepItemsBelowDepth && seq.items.size() < kKeptItems) seq.items.push_back(std::move(item));
        ++seq.count;
    }

    /// ( ) is the empty tuple, (v) is v, (v,) and (v, w...) are tuples.
    Value parenthesised(int depth, int level) {
        const std::size_t start = pos_++;
        skipInner();
        Value tuple;
        tuple.kind = Value::Kind::Tuple;
        if (peek() == ')') {
            ++pos_;
            tuple.source = t_.substr(start, pos_ - start);
            return tuple;
        }
        // Grouping parentheses or the first item of a tuple: not known yet.
        Value first = value(depth + 1, level);
        skipInner();
        if (peek() == ')') {
            ++pos_;
            return first;
        }
        if (peek() != ',') fail("expected ',' or ')'");
        keep(tuple, std::move(first), level);
        ++pos_;
        skipInner();
        while (peek() != ')') {
            keep(tuple, value(depth + 1, level + 1), level);
            skipInner();
            if (peek() == ',') {
                ++pos_;
                skipInner();
            } else if (peek() != ')') {
                fail("expected ',' or ')'");
            }
        }
        ++pos_;
        tuple.source = t_.substr(start, pos_ - start);
        return tuple;
    }

    /// [v, w...] or {k: v, ...}, a trailing comma allowed.
    Value sequence(int depth, int level, char close, Value::Kind kind) {
        const std::size_t start = pos_++;
        Value out;
        out.kind = kind;
        skipInner();
        while (peek() != close) {
            Value item = value(depth + 1, level + 1);
            skipInner();
            if (kind == Value::Kind::Dict) {
                if (peek() != ':') fail("expected ':'");
                ++pos_;
                skipInner();
                Value entry = value(depth + 1, level + 1);
                skipInner();
                if (level < kKeepItemsBelowDepth && out.count < kKeptItems) {
                    out.items.push_back(std::move(item));
                    out.items.push_back(std::move(entry));
                }
                ++out.count;
            } else {
                keep(out, std::move(item), level);
            }
            if (peek() == ',') {
                ++pos_;
                skipInner();
            } else if (peek() != close) {
                fail(kind == Value::Kind::Dict ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
        ++pos_;
        out.source = t_.substr(start, pos_ - start);
        return out;
    }
};

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("NPY header " + what); }

std::string quoted(const Value& v) { return printable(v.source); }

}  // namespace

NpyHeader parseNpyHeaderLiteral(std::string_view text) {
    const Value dict = LiteralParser(text).header();
    if (dict.kind != Value::Kind::Dict) refuse("is not a dictionary: " + quoted(dict));

    static constexpr std::string_view kKeys[3] = {"descr", "fortran_order", "shape"};
    const Value* entries[3] = {nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < dict.items.size(); i += 2) {
        const Value& key = dict.items[i];
        bool known = false;
        for (std::size_t k = 0; k < 3 && key.kind == Value::Kind::String; ++k) {
            if (key.text != kKeys[k]) continue;
            if (entries[k] != nullptr) refuse("gives the key '" + std::string(kKeys[k]) + "' twice");
            entries[k] = &dict.items[i + 1];
            known = true;
        }
        if (!known) refuse("has a key other than 'descr', 'fortran_order' and 'shape': " + quoted(key));
    }
    for (std::size_t k = 0; k < 3; ++k) {
        if (entries[k] == nullptr) refuse("lacks the key '" + std::string(kKeys[k]) + "'");
    }
    const Value& descr = *entries[0];
    const Value& order = *entries[1];
    const Value& shape = *entries[2];

    NpyHeader header;
    if (shape.kind != Value::Kind::Tuple) refuse("'shape' is not a tuple of integers: " + quoted(shape));
    for (const Value& e : shape.items) {
        if (e.kind != Value::Kind::Integer) refuse("'shape' is not a tuple of integers: " + quoted(shape));
        if (e.negative) refuse("'shape' has a negative extent: " + quoted(shape));
        if (e.too_big) refuse("'shape' has an extent beyond any array: " + quoted(shape));
        header.shape.push_back(e.number);
    }
    if (shape.count > kMaxDims) {
        refuse("'shape' has more than " + std::to_string(kMaxDims) + " extents, NumPy's limit: " + quoted(shape));
    }
    if (order.kind != Value::Kind::Boolean) refuse("'fortran_order' is not True or False: " + quoted(order));
    header.fortran_order = order.flag;

    static constexpr std::string_view kTypes[6] = {"<f4", "<f8", "<i4", "<i8", "<u4", "<u8"};
    bool supported = false;
    for (std::size_t i = 0; i < 6 && descr.kind == Value::Kind::String; ++i) {
        if (descr.text == kTypes[i]) {
            header.dtype = static_cast<NpyDataType>(i);
            supported = true;
        }
    }
    if (!supported) {
        const bool big_endian = descr.kind == Value::Kind::String && descr.text.size() == 3 && descr.text[0] == '>';
        refuse("'descr' is not one of the supported types <f4, <f8, <i4, <i8, <u4, <u8" +
               std::string(big_endian ? " (big-endian files are not supported)" : "") + ": " + quoted(descr));
    }

    // NumPy's limit for any array: the non-zero extents times the element
    // size within a signed 64-bit byte count.
    std::uint64_t bytes = npyDtypeSize(header.dtype);
    for (std::uint64_t e : header.shape) {
        if (e != 0 && (__builtin_mul_overflow(bytes, e, &bytes) || bytes > kMaxBytes)) {
            refuse("'shape' " + quoted(shape) + " is too big for an array of " +
                   std::to_string(npyDtypeSize(header.dtype)) + "-byte elements");
        }
    }
    return header;
}

}  // namespace kelvo::io::detail
