// Byte-string entry points, the query token cache, and the token scorers on
// converted inputs. Texts are read as UTF-8 once validated (or as their
// lossy decoding), tokens are views into them, and the query side comes
// from the cache when one is given.
#include "scorers/byte_scorers.hpp"

#include <cmath>

#include "algorithms/lcs.hpp"
#include "scorers/ratio.hpp"
#include "scorers/token_ratio.hpp"
#include "scorers/token_scorers.hpp"
#include "types/utf8.hpp"

namespace fuzz {
namespace {

using tokens::Tok;
using U8 = uint8_t;

// A byte string as text: itself when it is valid UTF-8, else its lossy
// decoding.
class TextView {
public:
    // Copying is refused because view_ may point into owned_; a copy would point into the source's
    // string.
    TextView(const TextView&) = delete;
    TextView& operator=(const TextView&) = delete;
    explicit TextView(Bytes b) {
        // Valid UTF-8 is used in place, so the view borrows the caller's bytes, which must outlive
        // this object.
        if (types::utf8::is_valid(b.data(), b.size())) {
            view_ = b;
        } else {
            owned_ = types::utf8::lossy(b.data(), b.size());
            // owned_ is never changed after this, so the view into its storage stays valid for the
            // object's life.
            view_ = {reinterpret_cast<const U8*>(owned_.data()), owned_.size()};
        }
    }
    Bytes get() const noexcept { return view_; }

private:
    std::string owned_;
    Bytes view_;
};

// The view is valid only while s lives and is not modified.
Bytes bytes_of(const std::string& s) noexcept { return {reinterpret_cast<const U8*>(s.data()), s.size()}; }

// The query side: from the cache, or built from the text.
class QuerySide {
public:
    QuerySide(Bytes a, const QueryTokenCache* cache) {
        // With a cache, every view points into the cache's strings, so the cache must outlive this
        // object.
        if (cache != nullptr) {
            size_t joined = 0;
            for (const std::string& t : cache->unique_tokens) {
                unique_.push_back(bytes_of(t));
                joined += t.size();
            }
            // joined is the length of the unique tokens joined by single separators. For example,
            // "a" and "bc" give 1 + 2 + 1 = 4; a sorted key of length 6 then sets the third field
            // true.
            if (!unique_.empty()) joined += unique_.size() - 1;
            side_ = {bytes_of(cache->sorted_key), unique_.span(), joined != cache->sorted_key.size()};
        } else {
            // text_ is declared before own_, so the tokens own_ builds over the text are destroyed
            // before the text they view.
            text_.emplace(a);
            own_.build(text_->get());
            side_ = own_.side();
        }
    }
    const Side<U8>& side() const noexcept { return side_; }

private:
    std::optional<TextView> text_;
    OwnedSide<U8> own_;
    tokens::TokList<U8> unique_;
    Side<U8> side_;
};

class ChoiceSide {
public:
    // text_ is declared first, so it is built before own_.build reads it.
    explicit ChoiceSide(Bytes b) : text_(b) {
        own_.build(text_.get());
        side_ = own_.side();
    }
    const Side<U8>& side() const noexcept { return side_; }

private:
    TextView text_;
    OwnedSide<U8> own_;
    Side<U8> side_;
};

// A missing cutoff is read as 0.0, which no score falls below.
double cut_value(ScoreCutoff c) noexcept { return c ? *c : 0.0; }

// The token-sort score with the cache's histogram and bit masks when the
// keys allow it, else through the general comparison.
double sort_score(const Side<U8>& a, const Side<U8>& b, const QueryTokenCache* cache, ScoreCutoff c) {
    // The fast path needs the cache's bit masks, which exist only for an ASCII query key of 1 to
    // 64 bytes, and an ASCII choice key, so that one byte is one character.
    if (cache != nullptr && cache->pm_ready && types::utf8::is_ascii(b.key.data(), b.key.size())) {
        const uint64_t la = a.key.size(), lensum = la + b.key.size();
        const algorithms::Cutoff bound = indel_bound(lensum, c);
        if (bound) {
            // The byte counts differ by at most the Indel distance.
            int32_t diff[256];
            std::memcpy(diff, cache->hist.data(), sizeof diff);
            for (U8 v : b.key) --diff[v];
            uint64_t l1 = 0;
            for (int32_t d : diff) l1 += static_cast<uint64_t>(d < 0 ? -static_cast<int64_t>(d) : d);
            if (l1 > *bound) return 0.0;
        }
        const uint64_t lcs = algorithms::lcs_from_pm64(cache->pm, la, b.key, bound);
        // The Indel distance is the total length minus twice the LCS. For "abc" against "abd", the
        // LCS is 2, so d = 6 - 4 = 2.
        const uint64_t d = lensum - 2 * lcs;
        if (bound && d > *bound) return 0.0;
        return ratio_from_distance(d, lensum);
    }
    // This is the general path over the two sort keys, used without a cache, with a long or
    // non-ASCII query, or with a non-ASCII choice.
    return compare_texts(a.key, b.key, c);
}

template <class T>
std::pair<double, double> sort_and_set(const Side<T>& a, const Side<T>& b, double cutoff, double sort) {
    // 100 is the top score, so the set score is not computed.
    if (sort == 100.0) return {100.0, 100.0};
    // The set score's cutoff is raised to the better of the sort score and the caller's cutoff,
    // since only a set score above both can change the result.
    return {sort, token_set(a, b, max2(sort, cutoff))};
}

// A NaN cutoff counts as 0.
double clean(double cutoff) noexcept { return std::isnan(cutoff) ? 0.0 : cutoff; }
// A cutoff of zero or below means no cutoff at all.
ScoreCutoff as_cutoff(double cutoff) noexcept { return cutoff > 0.0 ? ScoreCutoff(cutoff) : std::nullopt; }

}  // namespace

// Built once per query: the sorted key, the unique tokens as owned strings, a histogram of the
// key's bytes and, when the key allows it, the bit masks that sort_score's fast path reads.
QueryTokenCache::QueryTokenCache(std::string_view query) {
    const Bytes q(reinterpret_cast<const U8*>(query.data()), query.size());
    const TextView text(q);
    OwnedSide<U8> side;
    side.build(text.get());
    sorted_key.assign(reinterpret_cast<const char*>(side.key.data()), side.key.size());
    unique_tokens.reserve(side.unique.size());
    for (Tok<U8> t : side.unique) unique_tokens.emplace_back(reinterpret_cast<const char*>(t.data()), t.size());
    const size_t n = sorted_key.size();
    const Bytes key = bytes_of(sorted_key);
    // The masks fit one 64-bit word, one bit per key position, which is why the limit is 64 ASCII
    // bytes.
    pm_ready = n >= 1 && n <= 64 && types::utf8::is_ascii(key.data(), n);
    uint64_t bit = 1;
    // Every byte is counted, whether or not the masks are built. Each byte is inserted with the
    // bit of its position: for the key "ab", 'a' gets 1 and 'b' gets 2.
    for (U8 v : key) {
        ++hist[v];
        if (pm_ready) pm.insert(v, bit);
        bit <<= 1;
    }
}

double ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff) {
    score_cutoff = effective_cutoff(score_cutoff);
    return apply_cutoff(indel_score(a, b, score_cutoff), score_cutoff);
}

double qratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff) {
    // An empty side scores 0 here, even when both sides are empty.
    if (a.empty() || b.empty()) return 0.0;
    return ratio_bytes(a, b, score_cutoff);
}

double partial_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff) {
    score_cutoff = effective_cutoff(score_cutoff);
    // Two empty inputs score 100; if only one side is empty, the pair goes to partial_ratio_vecs.
    const double score = a.empty() && b.empty() ? 100.0 : partial_ratio_vecs(a, b);
    return apply_cutoff(score, score_cutoff);
}

double token_sort_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    score_cutoff = effective_cutoff(score_cutoff);
    const QuerySide qa(a, cache);
    const ChoiceSide cb(b);
    return apply_cutoff(sort_score(qa.side(), cb.side(), cache, score_cutoff), score_cutoff);
}

double partial_token_sort_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    score_cutoff = effective_cutoff(score_cutoff);
    const QuerySide qa(a, cache);
    const ChoiceSide cb(b);
    // The cutoff is applied only to the finished partial score of the two sort keys.
    return apply_cutoff(partial_texts(qa.side().key, cb.side().key), score_cutoff);
}

double token_set_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    score_cutoff = effective_cutoff(score_cutoff);
    const QuerySide qa(a, cache);
    const ChoiceSide cb(b);
    return apply_cutoff(token_set(qa.side(), cb.side(), cut_value(score_cutoff)), score_cutoff);
}

double partial_token_set_score(Bytes a, Bytes b) {
    // No cache is used here; both sides are built from their texts.
    const ChoiceSide ca(a), cb(b);
    tokens::SetParts<U8> p;
    parts_of(ca.side(), cb.side(), p);
    return partial_token_set_from_parts(p);
}

std::pair<double, double> token_sort_and_set_cutoff(Bytes a, Bytes b, const QueryTokenCache* cache, double cutoff) {
    cutoff = clean(cutoff);
    const QuerySide qa(a, cache);
    const ChoiceSide cb(b);
    // The sort score is computed first so that it can raise the cutoff passed to the set score.
    const double sort = sort_score(qa.side(), cb.side(), cache, as_cutoff(cutoff));
    return sort_and_set(qa.side(), cb.side(), cutoff, sort);
}

double token_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    score_cutoff = effective_cutoff(score_cutoff);
    const auto [sort, set] = token_sort_and_set_cutoff(a, b, cache, cut_value(score_cutoff));
    return apply_cutoff(max2(sort, set), score_cutoff);
}

double partial_token_ratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    score_cutoff = effective_cutoff(score_cutoff);
    const QuerySide qa(a, cache);
    const ChoiceSide cb(b);
    return apply_cutoff(partial_token_ratio(qa.side(), cb.side()), score_cutoff);
}

// A single ASCII word has every byte below 0x80 and no space or tab-to-CR byte (0x09 to 0x0D). An
// empty input also qualifies.
bool is_single_ascii_word(std::span<const uint8_t> s) noexcept {
    for (U8 c : s)
        if (c >= 0x80 || c == 0x20 || (c >= 0x09 && c <= 0x0D)) return false;
    return true;
}

double wratio_bytes(Bytes a, Bytes b, ScoreCutoff score_cutoff, const QueryTokenCache* cache) {
    // Two single ASCII words are one token each, their own sort keys: the
    // token scores are then the ratio itself (or the partial ratio), which
    // their weights never lift above the ratio (or the partial branch's
    // score), so the token work can be skipped without changing the result.
    const bool words = is_single_ascii_word(a) && is_single_ascii_word(b);
    // Each score is a callback, so wratio_steps computes only the ones it reaches.
    return wratio_steps(
        a.size(), b.size(), score_cutoff, [&](ScoreCutoff c) { return indel_score(a, b, c); },
        [&] { return partial_ratio_vecs(a, b); },
        [&](double c) -> std::pair<double, double> {
            // When the token work is skipped, zeros take the place of the sort and set scores.
            if (words) return {0.0, 0.0};
            return token_sort_and_set_cutoff(a, b, cache, c);
        },
        [&](double c) -> double {
            if (words) return 0.0;
            const QuerySide qa(a, cache);
            const ChoiceSide cb(b);
            return partial_token_ratio_sc(qa.side(), cb.side(), clean(c));
        });
}

// ---------------------------------------------------------------------------
// Converted inputs: two texts take the byte road; with an item sequence on
// either side both become sequences of 64-bit values (text decoded into
// scalar values and split, items as one token).

namespace {

// scalars is declared before own, because own is built over the decoded scalars when the input is
// text.
struct WideSide {
    tokens::SmallVec<uint64_t, 128> scalars;
    OwnedSide<uint64_t> own;
    explicit WideSide(const TokenInput& in) {
        // Each item becomes one whole token and is not split.
        if (in.is_items) {
            own.build(in.items, /*as_one_token=*/true);
        } else {
            types::utf8::decode(in.text.data(), in.text.size(), scalars);
            own.build(scalars.span());
        }
    }
};

template <class F>
auto wide(const TokenInput& a, const TokenInput& b, F&& f) {
    // Both sides are rebuilt on every call; nothing is cached on this path.
    const WideSide wa(a), wb(b);
    return f(wa.own.side(), wb.own.side());
}

// The byte path is taken only when neither side is an item sequence.
bool texts(const TokenInput& a, const TokenInput& b) noexcept { return !a.is_items && !b.is_items; }

}  // namespace

double token_sort_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    if (texts(a, b)) return token_sort_ratio_bytes(a.text, b.text, score_cutoff);
    score_cutoff = effective_cutoff(score_cutoff);
    return apply_cutoff(wide(a, b, [&](const auto& x, const auto& y) { return token_sort(x, y, score_cutoff); }),
                        score_cutoff);
}

double token_set_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    if (texts(a, b)) return token_set_ratio_bytes(a.text, b.text, score_cutoff);
    score_cutoff = effective_cutoff(score_cutoff);
    return apply_cutoff(
        wide(a, b, [&](const auto& x, const auto& y) { return token_set(x, y, cut_value(score_cutoff)); }),
        score_cutoff);
}

std::pair<double, double> token_sort_and_set(const TokenInput& a, const TokenInput& b, double cutoff) {
    // No query cache exists for converted inputs, so the byte path runs without one.
    if (texts(a, b)) return token_sort_and_set_cutoff(a.text, b.text, nullptr, cutoff);
    cutoff = clean(cutoff);
    return wide(a, b, [&](const auto& x, const auto& y) {
        return sort_and_set(x, y, cutoff, token_sort(x, y, as_cutoff(cutoff)));
    });
}

double token_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    score_cutoff = effective_cutoff(score_cutoff);
    // There is no text branch here, because token_sort_and_set chooses the byte or wide path
    // itself.
    const auto [sort, set] = token_sort_and_set(a, b, cut_value(score_cutoff));
    return apply_cutoff(max2(sort, set), score_cutoff);
}

double partial_token_sort_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    if (texts(a, b)) return partial_token_sort_ratio_bytes(a.text, b.text, score_cutoff);
    score_cutoff = effective_cutoff(score_cutoff);
    return apply_cutoff(wide(a, b, [&](const auto& x, const auto& y) { return partial_texts(x.key, y.key); }),
                        score_cutoff);
}

double partial_token_set_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    score_cutoff = effective_cutoff(score_cutoff);
    double score;
    if (texts(a, b)) {
        // The partial token set score ignores the cutoff until it is applied at the end.
        score = partial_token_set_score(a.text, b.text);
    } else {
        score = wide(a, b, [&](const auto& x, const auto& y) {
            tokens::SetParts<uint64_t> p;
            parts_of(x, y, p);
            return partial_token_set_from_parts(p);
        });
    }
    return apply_cutoff(score, score_cutoff);
}

double partial_token_ratio(const TokenInput& a, const TokenInput& b, ScoreCutoff score_cutoff) {
    if (texts(a, b)) return partial_token_ratio_bytes(a.text, b.text, score_cutoff);
    score_cutoff = effective_cutoff(score_cutoff);
    return apply_cutoff(wide(a, b, [&](const auto& x, const auto& y) { return partial_token_ratio(x, y); }),
                        score_cutoff);
}

double partial_token_ratio_sc(const TokenInput& a, const TokenInput& b, double cutoff) {
    cutoff = clean(cutoff);
    if (texts(a, b)) {
        // Both texts are built as choice sides, since no cache is given on this path.
        const ChoiceSide ca(a.text), cb(b.text);
        return partial_token_ratio_sc(ca.side(), cb.side(), cutoff);
    }
    return wide(a, b, [&](const auto& x, const auto& y) { return partial_token_ratio_sc(x, y, cutoff); });
}

}  // namespace fuzz
