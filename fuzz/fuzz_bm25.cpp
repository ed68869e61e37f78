// Fuzz target of the tokeniser and the BM25 index build
// (bm25/tokenizer.hpp, bm25/bm25.hpp).
//
// Input: one byte of settings, then NUL-separated texts: the query first, the
// documents after it. The settings byte picks the weighting scheme (bits 0-1),
// the tokeniser path (bit 2; the segmenter path only for valid UTF-8, which is
// all a Python str can give) and odd k1/b values (bits 3-4).
//
// Checked beyond crashes:
// - the plain path never yields an empty token, its iterator yields the same
//   list as `tokenise`, and on ASCII text it is the ASCII rule (letters and
//   digits, lower-cased);
// - the index holds one document per text and its terms are exactly the
//   distinct tokens of each document;
// - every score equals the per-document sum idf × tf_norm over the query's
//   tokens in order, started from -0.0, to the bit (the index walks postings
//   instead);
// - top-n returns positive scores of the score vector, best first, as many as
//   there are positive scores up to n.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bm25/bm25.hpp"
#include "bm25/tokenizer.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::vector<std::string> ascii_rule(std::string_view s) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : s) {
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (word) {
            piece += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (!piece.empty()) {
            out.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

void check_plain(std::string_view text) {
    const std::vector<std::string> toks = search::tokenise(text, false);
    std::vector<std::string> iterated;
    search::PlainTokenizer it(text);
    std::string tok;
    while (it.next(tok)) iterated.push_back(tok);
    if (iterated != toks) fail("the iterator and tokenise agree", text);
    for (const std::string& t : toks) {
        if (t.empty()) fail("no empty token", text);
        if (valid_utf8(text) && !valid_utf8(t)) fail("tokens of valid UTF-8 are valid UTF-8", text);
    }
    if (is_ascii(text) && toks != ascii_rule(text)) fail("the ASCII rule", text);
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t settings = data[0];
    std::vector<std::string_view> texts;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    while (true) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        texts.emplace_back(p, static_cast<size_t>((nul ? nul : end) - p));
        if (!nul) break;
        p = nul + 1;
    }
    for (std::string_view t : texts) check_plain(t);

    bool all_valid = true;
    for (std::string_view t : texts) all_valid = all_valid && valid_utf8(t);
    search::Params params;
    params.variant = static_cast<search::Variant>(settings & 3);
    params.normalize = (settings & 4) != 0 && all_valid;
    static constexpr double kK1[] = {1.5, 0.0, -1.0, 1.0};
    static constexpr double kB[] = {0.75, 0.0, 1.0, 2.5};
    params.k1 = kK1[(settings >> 3) & 3];
    params.b = kB[(settings >> 3) & 3];
    if (params.variant == search::Variant::l) params.delta = 0.5;
    if (params.variant == search::Variant::plus) params.delta = 1.0;

    auto corpus = std::make_shared<search::Corpus>();
    for (size_t d = 1; d < texts.size(); ++d) corpus->push_back(texts[d]);
    const search::BM25Core index(corpus, params);
    const size_t n_docs = texts.size() - 1;
    if (index.num_docs() != n_docs) fail("one document per text", texts[0]);

    for (size_t d = 0; d < n_docs; ++d) {
        const std::vector<std::string> toks = index.tokenise(texts[d + 1]);
        const std::set<std::string> distinct(toks.begin(), toks.end());
        std::set<std::string> held;
        for (const auto& [id, w] : index.document_vector(d)) {
            const std::string term(index.term(id));
            if (index.find_term(term) != id) fail("a term finds its own id", term);
            held.insert(term);
        }
        if (held != distinct) fail("a document's terms are its distinct tokens", texts[d + 1]);
    }

    const search::Query q = index.prepare(texts[0]);
    const std::vector<double> scores = index.get_scores(texts[0]);
    if (scores.size() != n_docs) fail("one score per document", texts[0]);
    for (size_t d = 0; d < n_docs; ++d) {
        double s = -0.0;
        for (uint32_t t : q.terms) {
            if (t == search::BM25Core::kNoTerm) s += 0.0;
            else s += index.idf(t) * index.tf_norm(t, d);
        }
        if (!same_double(s, scores[d])) fail("the per-document sum", texts[d + 1]);
    }
    size_t positive = 0;
    for (double s : scores) positive += s > 0.0;
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{n_docs}}) {
        const std::vector<search::ScoredIndex> top = index.top_n(q, n);
        if (top.size() != std::min<size_t>(positive, n)) fail("top-n keeps every positive score up to n", texts[0]);
        for (size_t i = 0; i < top.size(); ++i) {
            if (top[i].index >= n_docs || !same_double(top[i].score, scores[top[i].index]) || !(top[i].score > 0.0))
                fail("top-n entries are positive scores of the vector", texts[0]);
            if (i > 0 && top[i].score > top[i - 1].score) fail("top-n best first", texts[0]);
        }
    }
    return 0;
}
