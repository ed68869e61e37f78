// The token scorers over prepared sides, for both element types of
// tokens.hpp. A side is one input's sort key (tokens in order, repeats kept,
// joined by spaces) and its unique tokens; the query side may come from a
// `QueryTokenCache` instead of being built per call.
//
// Comparisons of two texts (`compare_texts`) and the one-direction partial
// ratio of two texts (`partial_texts`) read UTF-8 as bytes when both are
// pure ASCII and as scalar values otherwise; item sequences compare item by
// item.
#pragma once
#include <cstdint>
#include <span>
#include <utility>

#include "scorers/ratio.hpp"
#include "scorers/tokens.hpp"
#include "types/utf8.hpp"

namespace fuzz {

template <class T>
struct Side {
    std::span<const T> key;
    std::span<const tokens::Tok<T>> unique;
    // The key holds some token more than once.
    bool repeats = false;
};

// A side built from one input; owns the buffers the views point into.
template <class T>
struct OwnedSide {
    tokens::TokList<T> sorted;
    tokens::TokList<T> unique;
    tokens::Text<T> key_buf;
    std::span<const T> key;

    // text: split into tokens (items: pass as_one_token). A text that is
    // its own key (tokens in order, one space between neighbours, nothing
    // around them: a single word, most often) is not copied.
    void build(std::span<const T> text, bool as_one_token = false) {
        if (as_one_token) {
            if (!text.empty()) sorted.push_back(text);
        } else {
            tokens::split(text, sorted);
        }
        if (is_own_key(text)) {
            key = text;
        } else {
            tokens::sort(sorted);
            tokens::join<T>(sorted, key_buf);
            key = key_buf.span();
        }
        tokens::unique_of_sorted(sorted, unique);
    }
    Side<T> side() const noexcept { return {key, unique.span(), unique.size() != sorted.size()}; }

private:
    bool is_own_key(std::span<const T> text) const noexcept {
        if (sorted.empty()) return text.empty();
        if (sorted[0].data() != text.data() || sorted[sorted.size() - 1].data() + sorted[sorted.size() - 1].size() !=
                                                   text.data() + text.size())
            return false;
        for (size_t i = 1; i < sorted.size(); ++i) {
            const auto& prev = sorted[i - 1];
            if (sorted[i].data() != prev.data() + prev.size() + 1 || prev.data()[prev.size()] != T(0x20) ||
                tokens::compare(prev, sorted[i]) > 0)
                return false;
        }
        return true;
    }
};

namespace detail {

template <class T, class F>
decltype(auto) with_scalars(std::span<const T> a, std::span<const T> b, F&& f) {
    if constexpr (sizeof(T) == 1) {
        if (types::utf8::is_ascii(a.data(), a.size()) && types::utf8::is_ascii(b.data(), b.size())) return f(a, b);
        tokens::SmallVec<uint32_t, 128> da, db;
        types::utf8::decode(a.data(), a.size(), da);
        types::utf8::decode(b.data(), b.size(), db);
        return f(da.span(), db.span());
    } else {
        return f(a, b);
    }
}

}  // namespace detail

// The Indel ratio of two texts; with a cutoff, a pair below it may give 0.
template <class T>
double compare_texts(std::span<const T> a, std::span<const T> b, ScoreCutoff c = std::nullopt) {
    return detail::with_scalars(a, b, [&](auto x, auto y) { return indel_score(x, y, c); });
}

// The one-direction partial ratio: the shorter text (a on equal lengths) in
// the longer.
template <class T>
double partial_texts(std::span<const T> a, std::span<const T> b) {
    return detail::with_scalars(a, b, [&](auto x, auto y) {
        return y.size() < x.size() ? partial_one_way(y, x) : partial_one_way(x, y);
    });
}

template <class T>
void parts_of(const Side<T>& a, const Side<T>& b, tokens::SetParts<T>& parts) {
    tokens::set_parts<T>(a.unique, b.unique, parts);
}

// token sort ratio (no cutoff rule).
template <class T>
double token_sort(const Side<T>& a, const Side<T>& b, ScoreCutoff c) {
    return compare_texts(a.key, b.key, c);
}

// The token-set score from the three token lists, exact when it reaches c
// (and possibly 0 below it); 0 when neither side has a token. Each
// comparison raises the cutoff of the next.
template <class T>
double token_set_from_parts(const tokens::SetParts<T>& p, double cut) {
    if (p.both.empty() && p.only_a.empty() && p.only_b.empty()) return 0.0;
    tokens::Text<T> inter, first, second;
    tokens::join<T>(p.both, inter);
    tokens::set_string<T>(inter.span(), p.only_a, first);
    tokens::set_string<T>(inter.span(), p.only_b, second);
    if (p.both.empty()) return compare_texts<T>(first.span(), second.span(), cut);
    const double r1 = compare_texts<T>(inter.span(), first.span(), cut);
    if (r1 == 100.0) return 100.0;
    cut = max2(cut, r1);
    const double r2 = compare_texts<T>(inter.span(), second.span(), cut);
    if (r2 == 100.0) return 100.0;
    cut = max2(cut, r2);
    const double r3 = compare_texts<T>(first.span(), second.span(), cut);
    return max2(max2(r1, r2), r3);
}

template <class T>
double token_set(const Side<T>& a, const Side<T>& b, double cut) {
    tokens::SetParts<T> p;
    parts_of(a, b, p);
    // Without a shared token or a repeated one, the two combined texts are
    // the two keys.
    if (p.both.empty() && !a.repeats && !b.repeats && !(p.only_a.empty() && p.only_b.empty()))
        return compare_texts(a.key, b.key, cut);
    return token_set_from_parts(p, cut);
}

// The partial token-set score: 100 with a shared token, 0 without tokens,
// else the partial ratio of the distinct tokens of each side.
template <class T>
double partial_token_set_from_parts(const tokens::SetParts<T>& p) {
    if (!p.both.empty()) return 100.0;
    if (p.only_a.empty() && p.only_b.empty()) return 0.0;
    tokens::Text<T> da, db;
    tokens::join<T>(p.only_a, da);
    tokens::join<T>(p.only_b, db);
    return partial_texts<T>(da.span(), db.span());
}

// The larger of the partial token-sort and partial token-set scores. When
// the intersection is empty and neither side repeats a token, the joined
// distinct tokens are the keys themselves and the second score is the first.
template <class T>
double partial_token_ratio(const Side<T>& a, const Side<T>& b) {
    const double u = partial_texts(a.key, b.key);
    if (u == 100.0) return 100.0;
    tokens::SetParts<T> p;
    parts_of(a, b, p);
    if (!p.both.empty()) return 100.0;
    if (p.only_a.empty() && p.only_b.empty()) return max2(u, 0.0);
    if (!a.repeats && !b.repeats) return u;
    return max2(u, partial_token_set_from_parts(p));
}

// The partial token score of the weighted ratio: the second comparison
// counts only when it reaches both the first and the cutoff.
template <class T>
double partial_token_ratio_sc(const Side<T>& a, const Side<T>& b, double cutoff) {
    tokens::SetParts<T> p;
    parts_of(a, b, p);
    if (!p.both.empty()) return 100.0;
    if (p.only_a.empty() && p.only_b.empty()) return 0.0;
    const double r1 = partial_texts(a.key, b.key);
    if (r1 == 100.0) return 100.0;
    if (!a.repeats && !b.repeats) return r1;
    tokens::Text<T> da, db;
    tokens::join<T>(p.only_a, da);
    tokens::join<T>(p.only_b, db);
    const double r2 = partial_texts<T>(da.span(), db.span());
    return r2 >= max2(r1, cutoff) ? r2 : r1;
}

// The weighted ratio, shared by the Python-facing scorer and the byte entry
// point: each part comes from a callable so that each caller computes it on
// its own representation of the inputs.
//   ratio(c): 100 x the Indel similarity with cutoff c (no rule applied)
//   partial(): the partial ratio of the two sequences
//   sort_set(c): (token sort, token set) pruned by c
//   partial_token(c): partial_token_ratio_sc with cutoff c
template <class Ratio, class Partial, class SortSet, class PartialToken>
double wratio_steps(size_t len1, size_t len2, ScoreCutoff c, Ratio&& ratio_of, Partial&& partial_of,
                    SortSet&& sort_set, PartialToken&& partial_token) {
    c = effective_cutoff(c);
    if (len1 == 0 || len2 == 0) return 0.0;
    const double cut = c ? *c : 0.0;
    const double ratio = ratio_of(c);
    if (ratio == 100.0) return 100.0;
    const double lmax = static_cast<double>(std::max(len1, len2)), lmin = static_cast<double>(std::min(len1, len2));
    const double len_ratio = lmax / lmin;
    double score;
    if (len_ratio < 1.5) {
        // Token scores are weighted by 0.95: above 95 only the ratio can pass.
        if (cut > 95.0 && cut > ratio) return 0.0;
        const auto [sort, set] = sort_set(max2(ratio, cut) / 0.95);
        const double best = max2(sort, set);
        score = best > 0.0 ? max2(ratio, best * 0.95) : ratio;
    } else {
        const double scale = len_ratio <= 8.0 ? 0.9 : 0.6;
        const double partial = partial_of();
        const double end = max2(ratio, partial * scale);
        if (end == 100.0) return 100.0;
        // The partial token step keeps its second comparison only when that
        // can lift the score above what the ratio and the partial ratio give;
        // it is told so through a cutoff derived from them alone. Deriving it
        // from the caller's cutoff too would, by rounding, drop a pair whose
        // score equals that cutoff, and the final rule rejects everything
        // below it anyway. A ratio pruned by the caller's cutoff is computed
        // again for this.
        const double exact_ratio = c && ratio == 0.0 ? ratio_of(ScoreCutoff()) : ratio;
        const double ptr = partial_token(max2(exact_ratio / scale, end) / 0.95);
        score = max2(end, ptr * 0.95 * scale);
    }
    return apply_cutoff(score, c);
}

}  // namespace fuzz
