// The BM25 weighting schemes, one struct each: its class name, the inverse
// document frequency of a term and the weight of a term in a document. The
// index (bm25.cpp) and the join's text index (join/text_index.cpp) take the
// scheme as a type, so the hot loops inline one formula instead of testing
// the scheme per posting.
//
// Each formula is evaluated in the order and grouping written here, so that
// a weight is the same double wherever it is computed (build, scoring,
// explain, bounds). `norm` is the document's length norm L = dl·b/avgdl +
// (1 - b); `term_k1` is BM25T's per-term k1 (T::term_k1), 0 elsewhere.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace search {

enum class Variant : uint8_t { okapi, l, plus, t };

namespace scheme {

struct Okapi {
    static constexpr Variant variant = Variant::okapi;
    static constexpr const char* name = "BM25Okapi";
    static constexpr double default_delta = 0.0;  // unused
    static constexpr bool per_term_k1 = false;
    static double idf(double n, double df) noexcept { return std::log(((n - df) + 0.5) / (df + 0.5) + 1.0); }
    static double weight(double tf, double norm, double k1, double, double) noexcept {
        return tf * (1.0 + k1) / (tf + norm * k1);
    }
};

struct L {
    static constexpr Variant variant = Variant::l;
    static constexpr const char* name = "BM25L";
    static constexpr double default_delta = 0.5;  // the delta of the formula unless given
    static constexpr bool per_term_k1 = false;
    static double idf(double n, double df) noexcept { return std::log((n + 1.0) / (df + 0.5)); }
    static double weight(double tf, double norm, double k1, double delta, double) noexcept {
        const double c = tf / norm;
        return (delta + c) * (1.0 + k1) / (delta + (c + k1));
    }
};

struct Plus {
    static constexpr Variant variant = Variant::plus;
    static constexpr const char* name = "BM25Plus";
    static constexpr double default_delta = 1.0;  // the delta of the formula unless given
    static constexpr bool per_term_k1 = false;
    static double idf(double n, double df) noexcept { return std::log((n + 1.0) / df); }
    static double weight(double tf, double norm, double k1, double delta, double) noexcept {
        return tf * (1.0 + k1) / (tf + norm * k1) + delta;
    }
};

// k1 per term: (g - m)², with g = ln(k1)·k1/(k1 - 1) (1 when |k1 - 1| < ε)
// and m the mean of ln(tf/L + 1) over the term's postings in document order.
struct T {
    static constexpr Variant variant = Variant::t;
    static constexpr const char* name = "BM25T";
    static constexpr double default_delta = 0.0;  // unused
    static constexpr bool per_term_k1 = true;
    static double idf(double n, double df) noexcept { return Okapi::idf(n, df); }
    static double weight(double tf, double norm, double, double, double term_k1) noexcept {
        const double c = tf / norm;
        return c * (term_k1 + 1.0) / (c + term_k1);
    }
    static double gain(double k1) noexcept {
        return std::fabs(k1 - 1.0) < std::numeric_limits<double>::epsilon() ? 1.0 : std::log(k1) * (k1 / (k1 - 1.0));
    }
    static double term_k1(double gain, double mean) noexcept { return (gain - mean) * (gain - mean); }
};

}  // namespace scheme

// Calls f with the scheme of v (a value of its struct), so that the formulas
// are chosen once per loop, not once per posting.
template <class F>
decltype(auto) with_scheme(Variant v, F&& f) {
    switch (v) {
        case Variant::l: return f(scheme::L{});
        case Variant::plus: return f(scheme::Plus{});
        case Variant::t: return f(scheme::T{});
        case Variant::okapi:
        default: return f(scheme::Okapi{});
    }
}

// The scheme's class name: "BM25Okapi", "BM25L", "BM25Plus", "BM25T".
inline const char* variant_name(Variant v) noexcept {
    return with_scheme(v, [](auto s) { return decltype(s)::name; });
}

// The scheme named `name`; Okapi for any other text.
inline Variant variant_named(std::string_view name) noexcept {
    for (Variant v : {Variant::l, Variant::plus, Variant::t}) {
        if (name == variant_name(v)) return v;
    }
    return Variant::okapi;
}

}  // namespace search
