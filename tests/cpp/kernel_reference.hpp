// Slow, obviously correct versions of the edit-distance kernels, for
// differential tests only: full dynamic programs straight from the
// definitions, plus the random inputs the tests feed to both sides.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace ref {

// A test sequence of any element width from ASCII text.
template <class T>
std::vector<T> seq(std::string_view s) {
    return std::vector<T>(s.begin(), s.end());
}
template <class T>
std::span<const T> sp(const std::vector<T>& v) {
    return v;
}

template <class T>
uint64_t lcs(std::span<const T> a, std::span<const T> b) {
    std::vector<uint64_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

template <class T>
uint64_t indel(std::span<const T> a, std::span<const T> b) {
    return a.size() + b.size() - 2 * lcs(a, b);
}

// Weighted Levenshtein with exact 128-bit sums, clamped to 2^64 - 1 at the
// end (the kernels saturate every sum, which gives the same minimum).
template <class T>
uint64_t levenshtein(std::span<const T> a, std::span<const T> b, uint64_t ins = 1, uint64_t del = 1,
                     uint64_t rep = 1) {
    using W = unsigned __int128;
    std::vector<W> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = W(j) * ins;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = W(i) * del;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + del, cur[j - 1] + ins, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : rep)});
        std::swap(prev, cur);
    }
    W r = prev[b.size()];
    return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(r);
}

// Optimal string alignment: the Levenshtein recurrence plus an exchange of
// two neighbours, over the full table.
template <class T>
uint64_t osa(std::span<const T> a, std::span<const T> b) {
    const size_t l1 = a.size(), l2 = b.size();
    std::vector<std::vector<uint64_t>> d(l1 + 1, std::vector<uint64_t>(l2 + 1, 0));
    for (size_t i = 0; i <= l1; ++i) d[i][0] = i;
    for (size_t j = 0; j <= l2; ++j) d[0][j] = j;
    for (size_t i = 1; i <= l1; ++i)
        for (size_t j = 1; j <= l2; ++j) {
            const uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + cost);
        }
    return d[l1][l2];
}

// Unrestricted Damerau-Levenshtein (Lowrance and Wagner), full table with a
// border, the last-row map a plain std::map.
template <class T>
uint64_t damerau_levenshtein(std::span<const T> a, std::span<const T> b) {
    const size_t l1 = a.size(), l2 = b.size();
    if (l1 == 0) return l2;
    if (l2 == 0) return l1;
    const uint64_t maxdist = l1 + l2;
    std::vector<std::vector<uint64_t>> h(l1 + 2, std::vector<uint64_t>(l2 + 2, 0));
    h[0][0] = maxdist;
    for (size_t i = 0; i <= l1; ++i) h[i + 1][0] = maxdist, h[i + 1][1] = i;
    for (size_t j = 0; j <= l2; ++j) h[0][j + 1] = maxdist, h[1][j + 1] = j;
    std::map<T, size_t> last_row;
    for (size_t i = 1; i <= l1; ++i) {
        size_t db = 0;
        for (size_t j = 1; j <= l2; ++j) {
            auto it = last_row.find(b[j - 1]);
            const size_t k = it == last_row.end() ? 0 : it->second, l = db;
            const uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            uint64_t v = std::min({h[i][j] + cost, h[i + 1][j] + 1, h[i][j + 1] + 1});
            if (k && l) v = std::min(v, h[k][l] + (i - k - 1) + 1 + (j - l - 1));
            h[i + 1][j + 1] = v;
            if (cost == 0) db = j;
        }
        last_row[a[i - 1]] = i;
    }
    return h[l1 + 1][l2 + 1];
}

// The window search of the partial ratio, every window scored.
inline double partial_ratio(std::span<const uint8_t> needle, std::span<const uint8_t> hay) {
    size_t n = needle.size(), m = hay.size();
    if (n == 0) return m == 0 ? 100.0 : 0.0;
    if (m < n) return 0.0;
    auto score = [&](size_t start, size_t w) {
        uint64_t l = lcs(needle, hay.subspan(start, w));
        uint64_t d = n + w - 2 * l;
        return (1.0 - double(d) / double(n + w)) * 100.0;
    };
    double best = 0;
    for (size_t w = 1; w < n; ++w) best = std::max(best, score(0, w));
    for (size_t l = 0; l + n <= m; ++l) best = std::max(best, score(l, n));
    for (size_t w = n - 1; w >= 1; --w) best = std::max(best, score(m - w, w));
    return best;
}

// Random sequences over a small alphabet (so that matches are common),
// mapped into values that exercise a width: for the wide types part of the
// alphabet lies at 256 and above.
template <class T>
struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}

    T symbol(unsigned alphabet) {
        uint64_t s = rng() % alphabet;
        if constexpr (sizeof(T) == 1) return T('a' + s);
        else if constexpr (sizeof(T) == 4) return T(s % 2 ? 0x4E00 + s : 'a' + s);
        else return T(s % 3 == 0 ? 'a' + s : s % 3 == 1 ? 0x10000 + s : (uint64_t{1} << 63) + s * 0x9E3779B97F4A7C15ull);
    }
    std::vector<T> seq(size_t len, unsigned alphabet) {
        std::vector<T> v(len);
        for (auto& x : v) x = symbol(alphabet);
        return v;
    }
    // A copy of v with `edits` random replacements, insertions and deletions.
    std::vector<T> mutate(std::vector<T> v, size_t edits, unsigned alphabet) {
        for (size_t e = 0; e < edits; ++e) {
            unsigned op = rng() % 3;
            if (op == 0 && !v.empty()) v[rng() % v.size()] = symbol(alphabet);
            else if (op == 1) v.insert(v.begin() + ptrdiff_t(rng() % (v.size() + 1)), symbol(alphabet));
            else if (!v.empty()) v.erase(v.begin() + ptrdiff_t(rng() % v.size()));
        }
        return v;
    }
    size_t below(size_t n) { return n ? rng() % n : 0; }
};

// Lengths where the word structure changes.
inline constexpr size_t kEdgeLengths[] = {0, 1, 2, 7, 16, 17, 31, 63, 64, 65, 100, 127, 128, 129, 200};

// Jaro similarity straight from its definition: matches flagged left to right
// within the window, transpositions counted over the flagged elements in order.
template <class T>
double plain_jaro(std::span<const T> a, std::span<const T> b) {
    const size_t l1 = a.size(), l2 = b.size();
    if (l1 == 0 || l2 == 0) return l1 == 0 && l2 == 0 ? 1.0 : 0.0;
    const size_t h = std::max(l1, l2) / 2;
    const size_t w = h == 0 ? 0 : h - 1;
    std::vector<char> f1(l1, 0), f2(l2, 0);
    size_t m = 0;
    for (size_t p = 0; p < l1; ++p) {
        const size_t lo = p > w ? p - w : 0;
        for (size_t k = lo; k < std::min(l2, p + w + 1); ++k) {
            if (!f2[k] && a[p] == b[k]) {
                f1[p] = f2[k] = 1;
                ++m;
                break;
            }
        }
    }
    if (m == 0) return 0.0;
    size_t t = 0, k = 0;
    for (size_t p = 0; p < l1; ++p) {
        if (!f1[p]) continue;
        while (!f2[k]) ++k;
        t += a[p] != b[k++];
    }
    const double md = static_cast<double>(m);
    return ((md / l1 + md / l2) + static_cast<double>(m - t / 2) / md) / 3.0;
}

}  // namespace ref
