// A query or choice of the batch functions as its elements lie in the
// object that holds them, read in place.
//
// Byte strings and pure-ASCII texts are one byte per element and take the
// byte road unchanged. Other texts are read as the interpreter stores them:
// one, two or four bytes per code point, or, where the interpreter keeps
// texts as UTF-8, their UTF-8 bytes. Each scorer then reads them the way its
// single-pair function does: by element value (the element-wise scorers), as
// UTF-8 text (the token scorers) or as a sequence of code points.
//
// Plain C++: a Text borrows memory that its caller keeps alive.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/seq.hpp"
#include "types/utf8.hpp"

namespace process {

using Bytes = std::span<const uint8_t>;

enum class Form : uint8_t {
    Raw,     // a byte string: byte values as elements, read as UTF-8 text by the token scorers
    Ascii,   // pure-ASCII text
    Latin1,  // text of code points below 256, at least one above 127: one byte each
    Ucs2,    // text with a code point of 256 or more, none above FFFF: two bytes each
    Ucs4,    // text with a code point above FFFF: four bytes each
    Utf8,    // non-ASCII text as valid UTF-8 bytes
};

struct Text {
    const void* data = nullptr;
    size_t size = 0;  // elements (bytes for Raw, Ascii and Utf8)
    Form form = Form::Raw;

    static Text raw(Bytes b) noexcept { return {b.data(), b.size(), Form::Raw}; }
    // The byte road: one byte per element, read as UTF-8 by the token scorers.
    bool on_byte_road() const noexcept { return form <= Form::Ascii; }
    Bytes bytes() const noexcept { return {static_cast<const uint8_t*>(data), size}; }
    bool is_text() const noexcept { return form != Form::Raw; }
};

namespace text_detail {
template <class F>
void each_code_point(const Text& t, F&& f) {
    switch (t.form) {
        case Form::Raw:
        case Form::Ascii:
        case Form::Latin1:
            for (uint8_t c : t.bytes()) f(uint32_t{c});
            break;
        case Form::Ucs2:
            for (size_t i = 0; i < t.size; ++i) f(uint32_t{static_cast<const uint16_t*>(t.data)[i]});
            break;
        case Form::Ucs4:
            for (size_t i = 0; i < t.size; ++i) f(static_cast<const uint32_t*>(t.data)[i]);
            break;
        case Form::Utf8: {
            const auto* p = static_cast<const uint8_t*>(t.data);
            uint32_t cp = 0;  // every read sets it: the text is valid UTF-8, which g++ 12 cannot see
            for (size_t i = 0; i < t.size;) {
                const int k = types::utf8::sequence_at(p, t.size, i, cp);
                f(cp);  // valid by construction: k > 0
                i += static_cast<size_t>(k > 0 ? k : -k);
            }
            break;
        }
    }
}
}  // namespace text_detail

// The elements one byte each, when every element is below 256: in place for
// byte strings and one-byte texts, decoded into `scratch` for UTF-8 texts.
inline bool narrow_elements(const Text& t, std::vector<uint8_t>& scratch, Bytes& out) {
    switch (t.form) {
        case Form::Raw:
        case Form::Ascii:
        case Form::Latin1: out = t.bytes(); return true;
        case Form::Utf8: {
            scratch.clear();
            bool narrow = true;
            text_detail::each_code_point(t, [&](uint32_t c) {
                narrow = narrow && c < 256;
                scratch.push_back(static_cast<uint8_t>(c));
            });
            out = scratch;
            return narrow;
        }
        default: return false;  // the interpreter stores a text this wide only when it needs to
    }
}

// The text as UTF-8: in place for byte strings (their own bytes, which the
// token scorers read as text) and UTF-8 texts, encoded into `scratch`
// otherwise.
inline Bytes utf8_of(const Text& t, std::string& scratch) {
    switch (t.form) {
        case Form::Raw:
        case Form::Ascii:
        case Form::Utf8: return t.bytes();
        default:
            scratch.clear();
            scratch.reserve(t.size * 2);
            text_detail::each_code_point(t, [&](uint32_t c) { types::utf8::put(scratch, c); });
            return {reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size()};
    }
}

// The sequence a single-pair scorer converts the object into: a byte string
// or pure-ASCII text as bytes, any other text as its code points.
inline types::Seq to_seq(const Text& t) {
    if (t.on_byte_road()) return types::Seq::borrow_bytes(static_cast<const uint8_t*>(t.data), t.size);
    std::vector<uint32_t> cps;
    cps.reserve(t.size);
    text_detail::each_code_point(t, [&](uint32_t c) { cps.push_back(c); });
    return types::Seq::own_chars(std::move(cps));
}

}  // namespace process
