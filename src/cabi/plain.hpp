// Plain C entry points of the per-pair functions: two UTF-8 texts in, the
// number out, no Python object anywhere. PyPy calls them through cffi,
// which costs a fraction of a call through its C-API emulation (that one
// materialises every argument as an emulated object).
//
// Every entry point has one of two signatures:
//
//   int64_t sorvane_<name>(const char* s1, size_t len1, const char* s2, size_t len2);
//   double  sorvane_<name>(const char* s1, size_t len1, const char* s2, size_t len2);
//
// the first for integer results, where a negative value means "take the
// general road" (a failure, or a result beyond int64_t); the second for
// float results, where NaN means the same. The answer is that of the Python
// function called with the two texts by position and nothing else.
//
// The entry points are not written one by one: SV_METRIC (frame_py.hpp) and the
// scorer definitions emit them beside the Python functions, from the same
// family or scorer. Each also records itself in a table, `sorvane_entries`,
// so that a caller finds them all without a list of its own.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "algorithms/common.hpp"
#include "tls/runtime_tls.hpp"
#include "types/seq.hpp"

extern "C" {

// What the table says of an entry point: its name (the Python function's),
// whether it returns a double (else an int64_t), and its address.
typedef struct sorvane_entry {
    const char* name;
    int32_t returns_double;
    const void* fn;
} sorvane_entry;

// The table of every entry point; its length goes to *count.
__attribute__((visibility("default"))) const sorvane_entry* sorvane_entries(size_t* count) noexcept;
}

namespace cabi {

// The decoded form of a text: pure ASCII stays borrowed bytes, anything else
// becomes code points, as the Python road converts a str. Returns false for
// malformed UTF-8, surrogates included, which the general road reports.
bool seq_from_utf8(const char* p, size_t n, types::Seq& out);

// Adds an entry point to the table; called once per entry point while the
// library loads.
struct Registration {
    Registration(const char* name, bool returns_double, const void* fn) noexcept;
};

template <class S>
constexpr bool returns_double = std::is_floating_point_v<S>;

// The value that sends a caller to the general road.
template <class S>
constexpr auto general_road() noexcept {
    if constexpr (returns_double<S>) return std::numeric_limits<double>::quiet_NaN();
    else return int64_t{-1};
}

template <class S>
using plain_t = std::conditional_t<returns_double<S>, double, int64_t>;

// Scores two texts: `on_bytes(span, span)` when both are pure ASCII (most
// calls, and no conversion at all), else `on_seqs(seq1, seq2)` on the
// decoded forms. Each answers std::nullopt for a pair the general road must
// refuse and may throw std::bad_alloc; every failure becomes the general
// road's value.
template <class S, class OnBytes, class OnSeqs>
plain_t<S> run(const char* s1, size_t len1, const char* s2, size_t len2, OnBytes&& on_bytes,
               OnSeqs&& on_seqs) noexcept {
    // The catch needs the C++ runtime's thread-local block: where that cannot
    // be had, the general road raises MemoryError.
    if (!tls::take_runtime_block()) return general_road<S>();
    try {
        std::optional<S> r;
        if (types::is_ascii(s1, len1) && types::is_ascii(s2, len2)) {
            r = on_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s1), len1),
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s2), len2));
        } else {
            types::Seq a, b;
            if (!seq_from_utf8(s1, len1, a) || !seq_from_utf8(s2, len2, b)) return general_road<S>();
            r = on_seqs(a, b);
        }
        if (!r) return general_road<S>();
        const S v = *r;
        if constexpr (returns_double<S>) {
            return v;
        } else {
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return general_road<S>();
            return static_cast<int64_t>(v);
        }
    } catch (...) {
        return general_road<S>();
    }
}

// One ratio scorer: a body with `bytes(a, b)` for two pure-ASCII texts and
// `score(seq1, seq2, cutoff)` for any other pair, as the Python scorer
// chooses them for two positional texts.
template <class Body>
struct Scorer {
    using S = double;
    static double call(const char* s1, size_t len1, const char* s2, size_t len2) noexcept {
        return run<double>(
            s1, len1, s2, len2,
            // A long pair goes to the Python function, which Ctrl-C can
            // stop: here no signal handler can run until the scoring ends.
            [](std::span<const uint8_t> a, std::span<const uint8_t> b) -> std::optional<double> {
                if (algorithms::long_pair(a.size(), b.size())) return std::nullopt;
                return Body::bytes(a, b);
            },
            [](const types::Seq& a, const types::Seq& b) -> std::optional<double> {
                if (algorithms::long_pair(a.size(), b.size())) return std::nullopt;
                return Body::score(a, b, std::nullopt);
            });
    }
};

// A measure scored on the converted texts by `Body::score(seq1, seq2)`,
// which answers std::optional<Body::S> (std::nullopt: the general road
// refuses the pair).
template <class Body>
struct OnSeqs {
    using S = typename Body::S;
    static plain_t<S> call(const char* s1, size_t len1, const char* s2, size_t len2) noexcept {
        return run<S>(
            s1, len1, s2, len2,
            [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
                return Body::score(types::Seq::borrow_bytes(a.data(), a.size()),
                                   types::Seq::borrow_bytes(b.data(), b.size()));
            },
            [](const types::Seq& a, const types::Seq& b) { return Body::score(a, b); });
    }
};

// A measure of the UTF-8 texts as they are: `Body::score(text1, text2)`.
template <class Body>
struct OnUtf8 {
    using S = typename Body::S;
    static plain_t<S> call(const char* s1, size_t len1, const char* s2, size_t len2) noexcept {
        const S v = Body::score(std::string_view(s1, len1), std::string_view(s2, len2));
        if constexpr (returns_double<S>) return v;
        else return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
    }
};

}  // namespace cabi

// Defines `sorvane_<fname>` from an entry, the type after the name (a struct
// with `S` and `call`), and records it in the table.
#define SV_PLAIN_ENTRY(fname, ...)                                                                          \
    using sorvane_##fname##_entry = __VA_ARGS__;                                                            \
    extern "C" __attribute__((visibility("default")))::cabi::plain_t<sorvane_##fname##_entry::S> sorvane_##fname( \
        const char* s1, size_t len1, const char* s2, size_t len2) noexcept {                                \
        return sorvane_##fname##_entry::call(s1, len1, s2, len2);                                           \
    }                                                                                                       \
    static const ::cabi::Registration sorvane_##fname##_registration(                                       \
        #fname, ::cabi::returns_double<sorvane_##fname##_entry::S>, reinterpret_cast<const void*>(&sorvane_##fname))
