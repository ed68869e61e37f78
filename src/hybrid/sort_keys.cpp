/*
 * Orders result rows by metadata values. sort_rows resolves each row's value under every key once
 * through key_value, which classes it and lower-cases strings with to_lower_utf8, into a flat
 * row-major table. It then orders row indices with a stable bottom-up merge sort whose comparisons
 * go key by key through compare. decode supplies code points to to_lower_utf8 for non-ASCII text.
 */
#include "hybrid/sort_keys.hpp"

#include "hybrid/filter.hpp"
#include "types/utf8.hpp"
#include "utils/default_process.hpp"
#include "utils/unicode_tables.hpp"

namespace search {
namespace {

using json::Kind;

// Decodes one UTF-8 sequence at s[i]; text from the interpreter or the JSON
// reader is well formed, but a stray byte is taken as itself rather than
// read past.
uint32_t decode(std::string_view s, size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0u; };
    if (b0 < 0x80) return i += 1, b0;
    // The longest form is tried first, and each form needs all its continuation bytes inside s, so
    // i never moves past the end; a lone trailing 0xC3, for example, falls to the last line and
    // comes back as 0xC3 with i advanced by one.
    if (b0 >= 0xF0 && i + 3 < s.size()) {
        const uint32_t cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        return i += 4, cp;
    }
    if (b0 >= 0xE0 && i + 2 < s.size()) {
        const uint32_t cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
        return i += 3, cp;
    }
    if (b0 >= 0xC0 && i + 1 < s.size()) {
        const uint32_t cp = ((b0 & 0x1Fu) << 6) | cont(1);
        return i += 2, cp;
    }
    return i += 1, b0;
}

// One row's value under one key, prepared for comparisons.
struct KeyValue {
    enum Class : uint8_t { absent, number, string, boolean, other } cls = absent;
    bool flag = false;
    double num = 0.0;
    std::string lower;
};

KeyValue key_value(const json::Store& docs, uint64_t doc, const SortKey& key) {
    KeyValue kv;
    json::Value v;
    if (!resolve_json_attr(docs.value(doc), key.path, v)) return kv;
    switch (v.kind()) {
        // Null is left absent, so it sorts with missing paths, after every present value.
        case Kind::null: break;
        case Kind::boolean: kv.cls = KeyValue::boolean, kv.flag = v.boolean(); break;
        case Kind::string: kv.cls = KeyValue::string, kv.lower = to_lower_utf8(v.string()); break;
        case Kind::array:
        case Kind::object: kv.cls = KeyValue::other; break;
        // The three number kinds all become floats, so an unsigned, a signed and a float value
        // compare on one scale; integers beyond 2^53 may round to equal floats and tie.
        default: kv.cls = KeyValue::number, kv.num = v.number();
    }
    return kv;
}

// < 0: x goes first; > 0: y goes first; 0: tie on this key.
int compare(const KeyValue& x, const KeyValue& y, bool reverse) noexcept {
    if (x.cls == KeyValue::absent || y.cls == KeyValue::absent) {
        if (x.cls == y.cls) return 0;
        // Absent goes last before reverse is applied, so a reversed key never moves missing values
        // to the front; two absent values tie.
        return x.cls == KeyValue::absent ? 1 : -1;  // whatever the direction
    }
    if (x.cls != y.cls) return 0;
    int c = 0;
    switch (x.cls) {
        case KeyValue::number: c = x.num < y.num ? -1 : (y.num < x.num ? 1 : 0); break;
        // The string result is reduced to -1, 0 or 1 so that negating it for reverse cannot
        // overflow.
        case KeyValue::string: c = x.lower.compare(y.lower); c = c < 0 ? -1 : (c > 0 ? 1 : 0); break;
        // false (0) minus true (1) gives -1, so false goes first before any reversing.
        case KeyValue::boolean: c = static_cast<int>(x.flag) - static_cast<int>(y.flag); break;
        default: return 0;
    }
    return reverse ? -c : c;
}

}  // namespace

std::string to_lower_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // All bytes are ASCII, so only A–Z change (+32) and the output has the input's length.
    if (ascii) {
        for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        return out;
    }
    std::vector<uint32_t> cps;
    // Non-ASCII text is decoded whole first, so the final-sigma check can look at neighbours on
    // both sides.
    for (size_t i = 0; i < s.size();) cps.push_back(decode(s, i));
    auto flags = [](uint32_t cp) { return utils::char_flags(cp); };
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t cp = cps[i];
        if (cp == utils::unicode::kFinalSigmaFrom) {
            // Final_Sigma: a cased letter before (skipping case-ignorable
            // characters) and none after.
            bool before = false, after = false;
            // j-- > 0 walks back from i-1 down to 0 without unsigned wrap-around.
            for (size_t j = i; j-- > 0;) {
                const uint8_t f = flags(cps[j]);
                if (f & utils::unicode::kCaseIgnorable) continue;
                before = (f & utils::unicode::kCased) != 0;
                break;
            }
            for (size_t j = i + 1; j < cps.size(); ++j) {
                const uint8_t f = flags(cps[j]);
                if (f & utils::unicode::kCaseIgnorable) continue;
                after = (f & utils::unicode::kCased) != 0;
                break;
            }
            if (before && !after) {
                types::utf8::put(out, utils::unicode::kFinalSigmaTo);
                continue;
            }
        }
        uint32_t mapped[3];
        // A full mapping may give up to three code points, so the output can be longer than the
        // input.
        const size_t n = utils::to_lower_full(cp, mapped);
        for (size_t k = 0; k < n; ++k) types::utf8::put(out, mapped[k]);
    }
    return out;
}

std::vector<size_t> sort_rows(const json::Store& docs, std::span<const uint64_t> row_docs,
                              std::span<const SortKey> keys) {
    const size_t n = row_docs.size();
    const size_t nk = keys.size();
    // Row r's value under key k sits at r * nk + k.
    std::vector<KeyValue> values(n * nk);
    for (size_t r = 0; r < n; ++r)
        for (size_t k = 0; k < nk; ++k) values[r * nk + k] = key_value(docs, row_docs[r], keys[k]);
    auto before = [&](size_t x, size_t y) {  // x strictly before y
        for (size_t k = 0; k < nk; ++k) {
            const int c = compare(values[x * nk + k], values[y * nk + k], keys[k].reverse);
            if (c != 0) return c < 0;
        }
        // All keys tie: not strictly before, which keeps the pair's current order.
        return false;
    };
    std::vector<size_t> order(n), buffer(n);
    for (size_t r = 0; r < n; ++r) order[r] = r;
    // Bottom-up merge sort: runs of width 1, 2, 4, ... merged pairwise. The
    // right run's head is taken only when it goes strictly before the left
    // run's head, which keeps ties in their order.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // With n = 5 and width = 2, the run at lo = 4 gets mid = hi = 5 and is copied
            // unchanged.
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) buffer[o++] = before(order[j], order[i]) ? order[j++] : order[i++];
            while (i < mid) buffer[o++] = order[i++];
            while (j < hi) buffer[o++] = order[j++];
        }
        // The runs cover [0, n) at each width, so buffer holds a full permutation before the swap.
        order.swap(buffer);
    }
    // For n of 0 or 1 the loop never runs and the identity order comes back.
    return order;
}

}  // namespace search
