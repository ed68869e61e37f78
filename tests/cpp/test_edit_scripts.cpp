// The edit-script tracebacks against plain dynamic programs that apply the
// same tie rules to full integer tables: every script must be the one the
// rules determine, not merely an optimal one. Random pairs cover the single
// word, the multi-word columns and the diagonal band, in the three widths.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

#include "algorithms/indel_trace.hpp"
#include "algorithms/levenshtein_trace.hpp"
#include "kernel_reference.hpp"

using algorithms::Editop;

namespace {

using ref::seq;
using ref::sp;

using Table = std::vector<std::vector<uint64_t>>;

// Removes the common prefix, then the common suffix of what remains, narrowing both spans in
// place. It returns the prefix length p, which the callers add to every position. For example,
// "aaa" vs "a" strips p = 1, leaving "aa" vs "", and no suffix.
template <class T>
size_t strip(std::span<const T>& a, std::span<const T>& b) {
    size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    a = a.subspan(p), b = b.subspan(p);
    size_t q = 0;
    while (q < a.size() && q < b.size() && a[a.size() - 1 - q] == b[b.size() - 1 - q]) ++q;
    a = a.first(a.size() - q), b = b.first(b.size() - q);
    return p;
}

// Both walks end the same way once a border is reached.
void finish(std::vector<Editop>& out, size_t r, size_t c, uint64_t p) {
    // The walks push records from the end backwards. Once one coordinate is zero, only one of
    // these loops runs: deletes take dest p and inserts take src p. Reversing puts the script in
    // ascending order.
    for (; r > 0; --r) out.push_back({"delete", p + r - 1, p});
    for (; c > 0; --c) out.push_back({"insert", p, p + c - 1});
    std::reverse(out.begin(), out.end());
}

template <class T>
std::vector<Editop> ref_indel(std::span<const T> a, std::span<const T> b) {
    const uint64_t p = strip(a, b);
    const size_t m = a.size(), n = b.size();
    // t[i][j] is the length of a longest common subsequence of the first i and j elements.
    Table t(m + 1, std::vector<uint64_t>(n + 1, 0));
    for (size_t i = 1; i <= m; ++i)
        for (size_t j = 1; j <= n; ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    std::vector<Editop> out;
    size_t r = m, c = n;
    while (r > 0 && c > 0) {
        // A delete wins whenever dropping a[r-1] keeps the count. If it does not, then t[r][c] >
        // t[r-1][c] >= t[r-1][c-1], so equality in the next test means the elements match and the
        // walk moves diagonally; otherwise it inserts. Traced for "hello" vs "hallo" (p = 1,
        // leaving "e" vs "a"): delete (1,2), then finish adds insert (1,1), and the reversal gives
        // [insert, delete].
        if (t[r][c] == t[r - 1][c]) {
            out.push_back({"delete", p + r - 1, p + c});
            --r;
        } else if (t[r][c - 1] == t[r - 1][c - 1]) {
            --r, --c;
        } else {
            out.push_back({"insert", p + r, p + c - 1});
            --c;
        }
    }
    finish(out, r, c, p);
    return out;
}

template <class T>
std::vector<Editop> ref_levenshtein(std::span<const T> a, std::span<const T> b) {
    const uint64_t p = strip(a, b);
    const size_t m = a.size(), n = b.size();
    Table d(m + 1, std::vector<uint64_t>(n + 1, 0));
    // The border holds the distance to an empty prefix: i deletes or j inserts.
    for (size_t i = 0; i <= m; ++i) d[i][0] = i;
    for (size_t j = 0; j <= n; ++j) d[0][j] = j;
    for (size_t i = 1; i <= m; ++i)
        for (size_t j = 1; j <= n; ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::vector<Editop> out;
    size_t r = m, c = n;
    while (r > 0 && c > 0) {
        // Tie order: delete whenever it is optimal. Otherwise insert, but only from column 2 on
        // and only when the left cell is one below the diagonal cell. Otherwise move diagonally,
        // recording a replace only if the elements differ.
        if (d[r][c] == d[r - 1][c] + 1) {
            out.push_back({"delete", p + r - 1, p + c});
            --r;
        } else if (c >= 2 && d[r][c - 1] + 1 == d[r - 1][c - 1]) {
            out.push_back({"insert", p + r, p + c - 1});
            --c;
        } else {
            if (a[r - 1] != b[c - 1]) out.push_back({"replace", p + r - 1, p + c - 1});
            --r, --c;
        }
    }
    finish(out, r, c, p);
    return out;
}

// Applies a script to a: equal elements between records are copied.
template <class T>
std::vector<T> apply(std::span<const T> a, std::span<const T> b, const std::vector<Editop>& ops) {
    // Copies a up to each record's src_pos. An insert adds b[dest_pos] without advancing, a
    // replace adds it and skips a's element, and a delete just skips. The records must come in
    // ascending src_pos order.
    std::vector<T> out;
    size_t i = 0;
    for (const Editop& e : ops) {
        while (i < e.src_pos) out.push_back(a[i++]);
        if (e.tag == "insert") out.push_back(b[e.dest_pos]);
        else if (e.tag == "replace") out.push_back(b[e.dest_pos]), ++i;
        else ++i;
    }
    while (i < a.size()) out.push_back(a[i++]);
    return out;
}

// Rendering scripts as text makes a mismatch print both whole scripts.
std::string show(const std::vector<Editop>& ops) {
    std::string s;
    for (const Editop& e : ops) s += "(" + e.tag + "," + std::to_string(e.src_pos) + "," + std::to_string(e.dest_pos) + ")";
    return s;
}

// Applying a script to get b would accept any valid script, so both scripts must also equal the
// references exactly and have as many records as the reference distance.
template <class T>
void check_pair(const std::vector<T>& a, const std::vector<T>& b) {
    const auto lev = algorithms::levenshtein_editops_trace(sp(a), sp(b));
    const auto ind = algorithms::indel_editops_trace(sp(a), sp(b));
    ASSERT_EQ(show(lev), show(ref_levenshtein(sp(a), sp(b))));
    ASSERT_EQ(show(ind), show(ref_indel(sp(a), sp(b))));
    ASSERT_EQ(lev.size(), ref::levenshtein(sp(a), sp(b)));
    ASSERT_EQ(ind.size(), ref::indel(sp(a), sp(b)));
    ASSERT_EQ(apply(sp(a), sp(b), lev), b);
    ASSERT_EQ(apply(sp(a), sp(b), ind), b);
}

// Every typed test runs once each for 8-, 32- and 64-bit elements.
template <class T>
class EditScripts : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(EditScripts, Widths);

using Ops = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

// Plain tuples let the expected scripts be written as brace lists.
Ops plain(const std::vector<Editop>& ops) {
    Ops out;
    for (const Editop& e : ops) out.emplace_back(e.tag, e.src_pos, e.dest_pos);
    return out;
}

TYPED_TEST(EditScripts, IndelCases) {
    using T = TypeParam;
    const std::tuple<std::string_view, std::string_view, Ops> cases[] = {
        {"abc", "abc", {}},
        {"", "", {}},
        {"abc", "acb", {{"insert", 1, 1}, {"delete", 2, 3}}},
        {"ab", "ba", {{"insert", 0, 0}, {"delete", 1, 2}}},
        {"hello", "hallo", {{"insert", 1, 1}, {"delete", 1, 2}}},
        {"abc", "xyz", {{"insert", 0, 0}, {"insert", 0, 1}, {"insert", 0, 2},
                        {"delete", 0, 3}, {"delete", 1, 3}, {"delete", 2, 3}}},
        {"aaa", "a", {{"delete", 1, 1}, {"delete", 2, 1}}},
        {"a", "aaa", {{"insert", 1, 1}, {"insert", 1, 2}}},
        {"", "ab", {{"insert", 0, 0}, {"insert", 0, 1}}},
        {"ab", "", {{"delete", 0, 0}, {"delete", 1, 0}}},
    };
    for (const auto& [a, b, want] : cases) {
        SCOPED_TRACE(std::string(a) + " -> " + std::string(b));
        EXPECT_EQ(plain(algorithms::indel_editops_trace(sp(seq<T>(a)), sp(seq<T>(b)))), want);
    }
}

TYPED_TEST(EditScripts, LevenshteinCases) {
    using T = TypeParam;
    const std::tuple<std::string_view, std::string_view, Ops> cases[] = {
        {"abc", "abc", {}},
        {"kitten", "mitten", {{"replace", 0, 0}}},
        {"ab", "ba", {{"insert", 0, 0}, {"delete", 1, 2}}},
        {"abc", "acb", {{"insert", 1, 1}, {"delete", 2, 3}}},
        {"flaw", "lawn", {{"delete", 0, 0}, {"insert", 4, 3}}},
        {"lawn", "flaw", {{"insert", 0, 0}, {"delete", 3, 4}}},
        {"abcdef", "azcdxf", {{"replace", 1, 1}, {"replace", 4, 4}}},
        {"hello", "hallo", {{"replace", 1, 1}}},
        {"ca", "abc", {{"insert", 0, 0}, {"insert", 0, 1}, {"delete", 1, 3}}},
        {"abc", "ca", {{"insert", 0, 0}, {"delete", 1, 2}, {"delete", 2, 2}}},
        {"a", "bb", {{"insert", 0, 0}, {"replace", 0, 1}}},
        {"abcd", "dcba", {{"insert", 0, 0}, {"replace", 0, 1}, {"replace", 2, 3}, {"delete", 3, 4}}},
        {"", "ab", {{"insert", 0, 0}, {"insert", 0, 1}}},
        {"ab", "", {{"delete", 0, 0}, {"delete", 1, 0}}},
    };
    for (const auto& [a, b, want] : cases) {
        SCOPED_TRACE(std::string(a) + " -> " + std::string(b));
        EXPECT_EQ(plain(algorithms::levenshtein_editops_trace(sp(seq<T>(a)), sp(seq<T>(b)))), want);
    }
}

// Hamming pairs positions one to one and records a replace only where they differ, then turns the
// length difference into deletes or inserts. For example, "abcd" to "abd" gives replace at 2 and
// delete at 3. The last row records only the two differing ends of 16 elements.
TYPED_TEST(EditScripts, HammingCases) {
    using T = TypeParam;
    const std::tuple<std::string_view, std::string_view, Ops> cases[] = {
        {"abcd", "abcd", {}},
        {"abcd", "abd", {{"replace", 2, 2}, {"delete", 3, 3}}},
        {"ab", "abcd", {{"insert", 2, 2}, {"insert", 2, 3}}},
        {"abcd", "ab", {{"delete", 2, 2}, {"delete", 3, 2}}},
        {"flaw", "lawn", {{"replace", 0, 0}, {"replace", 1, 1}, {"replace", 2, 2}, {"replace", 3, 3}}},
        {"", "", {}},
        {"xbcdefghijklmnoy", "abcdefghijklmnoz", {{"replace", 0, 0}, {"replace", 15, 15}}},
    };
    for (const auto& [a, b, want] : cases) {
        SCOPED_TRACE(std::string(a) + " -> " + std::string(b));
        EXPECT_EQ(plain(algorithms::hamming_editops_trace(sp(seq<T>(a)), sp(seq<T>(b)))), want);
    }
}

// Lengths around the word boundaries, small alphabets (many ties).
TYPED_TEST(EditScripts, RandomPairsMatchTheRules) {
    using T = TypeParam;
    // The seed depends on the width, so each type gets different data. Lengths 64, 65 and 130 fall
    // around multiples of 64. Alphabets of 2 or 5 symbols give many equal-cost ties that the tie
    // rules must resolve the same way.
    ref::Gen<T> g(0x5eed0 + sizeof(T));
    for (size_t la : ref::kEdgeLengths)
        for (size_t lb : {size_t{0}, size_t{1}, size_t{5}, size_t{64}, size_t{65}, size_t{130}}) {
            for (unsigned alphabet : {2u, 5u, 30u}) {
                SCOPED_TRACE(std::to_string(la) + "x" + std::to_string(lb) + " /" + std::to_string(alphabet));
                check_pair(g.seq(la, alphabet), g.seq(lb, alphabet));
            }
        }
}

// Long pairs at small distances: the band is far narrower than the columns.
TYPED_TEST(EditScripts, BandedPairsMatchTheRules) {
    using T = TypeParam;
    ref::Gen<T> g(0xba4d + sizeof(T));
    for (int round = 0; round < 12; ++round) {
        // Lengths run 200..1099 with 1..len/8 mutations.
        const size_t len = 200 + g.below(900);
        const unsigned alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 26;
        const auto a = g.seq(len, alphabet);
        const size_t edits = 1 + g.below(len / 8);
        // Edits at both ends too: nothing of the band is then stripped away.
        auto b = g.mutate(a, edits, alphabet);
        // On every fourth round, up to half of b is cut away.
        if (round % 4 == 3) {
            // A cut far longer than the other edits: a band off the main diagonal.
            const size_t at = g.below(b.size() / 2), cnt = g.below(b.size() / 2);
            b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + cnt));
        }
        b.insert(b.begin(), g.symbol(alphabet));
        b.push_back(g.symbol(alphabet));
        SCOPED_TRACE(std::to_string(len) + " edits " + std::to_string(edits));
        check_pair(a, b);
        // Swapping the arguments swaps the roles of insert and delete.
        check_pair(b, a);
        // An unrelated pair of the same length: the distance is beyond the
        // band's use, and whole columns are kept.
        check_pair(a, g.seq(len, alphabet));
    }
}

TEST(EditScripts, ColumnStoreRefusesImpossibleSizes) {
    // A product that does not fit, and one that fits but exceeds any memory.
    EXPECT_THROW(algorithms::trace::column_store(size_t{1} << 40, size_t{1} << 30), std::bad_alloc);
    // Here 2^40 × 2^30 = 2^70 overflows a 64-bit size, while 2^60 fits but cannot be allocated.
    // Both must throw std::bad_alloc.
    EXPECT_THROW(algorithms::trace::column_store(size_t{1} << 30, size_t{1} << 30), std::bad_alloc);
}

TEST(EditScripts, BandKeepsOnlyTheReachableWords) {
    // 5,000 x 5,000 at distance 500: a few words of 79 per column, moving
    // down one row per column.
    const algorithms::trace::Band band(5000, 5000, 500);
    EXPECT_FALSE(band.full());
    EXPECT_LE(band.width(), 10u);
    EXPECT_EQ(band.first(1), 0u);
    // 5000 rows take 79 words of 64 bits, indices 0..78.
    EXPECT_EQ(band.last(5000), 78u);
    for (size_t c = 1; c <= 5000; ++c) {
        ASSERT_LE(band.last(c) - band.first(c) + 1, band.width());
        if (c > 1) {
            // The first word kept never moves up as the column advances.
            ASSERT_GE(band.first(c), band.first(c - 1));
        }
    }
    // A distance near the lengths leaves nothing to cut.
    EXPECT_TRUE(algorithms::trace::Band(300, 300, 290).full());
    // Whether a band is tried at all: only where it can keep a quarter of
    // the words or fewer.
    EXPECT_EQ(algorithms::trace::band_limit(300, 300), std::nullopt);
    ASSERT_TRUE(algorithms::trace::band_limit(5000, 5000).has_value());
    // At this limit the band must keep at most about a quarter of the 79 words.
    const uint64_t limit = *algorithms::trace::band_limit(5000, 5000);
    EXPECT_LE(4 * algorithms::trace::Band(5000, 5000, limit).width(), 79u + 3);
    // A distance is at least the length difference, which here already exceeds the limit.
    EXPECT_EQ(algorithms::trace::band_limit(5000, 5000 + limit + 1), std::nullopt);
}

}  // namespace
