// The plain path. A piece is a maximal run of alphanumeric characters; most
// pieces of most texts are ASCII and are lowered byte by byte. A piece with
// any other character is decoded into code points first, because the
// Final_Sigma condition looks at its neighbours inside the piece.
#include "bm25/tokenizer.hpp"

#include "types/utf8.hpp"
#include "utils/default_process.hpp"
#include "utils/unicode_tables.hpp"

namespace search {
namespace {

namespace u = utils::unicode;

constexpr uint32_t kBad = 0xFFFFFFFF;  // a malformed sequence: a separator

constexpr bool ascii_alnum(uint8_t c) noexcept {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Decodes the code point at text[pos], advancing pos. Overlong forms,
// surrogates and values above U+10FFFF are malformed (one byte consumed).
uint32_t decode(std::string_view text, size_t& pos) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    const uint8_t c = s[pos];
    if (c < 0x80) {
        ++pos;
        return c;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kBad;
    }
    if (pos + len > n) {
        ++pos;
        return kBad;
    }
    for (size_t k = 1; k < len; ++k) {
        const uint8_t cc = s[pos + k];
        if ((cc & 0xC0) != 0x80) {
            ++pos;
            return kBad;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kBad;
    }
    pos += len;
    return cp;
}

bool alnum(uint32_t cp) noexcept { return cp != kBad && utils::is_alnum(cp); }

using types::utf8::put;

// Final_Sigma inside one piece: skipping case-ignorable characters, the
// nearest character before position i is cased and the nearest after it is
// not (or there is none).
bool final_sigma(const std::vector<uint32_t>& cps, size_t i) noexcept {
    bool cased_before = false;
    for (size_t j = i; j > 0;) {
        const uint8_t f = utils::char_flags(cps[--j]);
        if (f & u::kCaseIgnorable) continue;
        cased_before = (f & u::kCased) != 0;
        break;
    }
    if (!cased_before) return false;
    for (size_t j = i + 1; j < cps.size(); ++j) {
        const uint8_t f = utils::char_flags(cps[j]);
        if (f & u::kCaseIgnorable) continue;
        return !(f & u::kCased);
    }
    return true;
}

}  // namespace

bool PlainTokenizer::next(std::string& token) {
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    const size_t n = text_.size();
    // Skip separators.
    while (pos_ < n) {
        if (s[pos_] < 0x80) {
            if (ascii_alnum(s[pos_])) break;
            ++pos_;
            continue;
        }
        size_t p = pos_;
        if (alnum(decode(text_, p))) break;
        pos_ = p;
    }
    if (pos_ >= n) return false;
    // Find the end of the piece, noting whether it is all ASCII.
    const size_t begin = pos_;
    bool ascii = true;
    while (pos_ < n) {
        if (s[pos_] < 0x80) {
            if (!ascii_alnum(s[pos_])) break;
            ++pos_;
            continue;
        }
        size_t p = pos_;
        if (!alnum(decode(text_, p))) break;
        ascii = false;
        pos_ = p;
    }
    token.clear();
    if (ascii) {
        token.resize(pos_ - begin);
        for (size_t i = begin; i < pos_; ++i) {
            const uint8_t c = s[i];
            token[i - begin] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
        }
        return true;
    }
    cps_.clear();
    for (size_t p = begin; p < pos_;) cps_.push_back(decode(text_, p));
    token.reserve(pos_ - begin + 4);
    for (size_t i = 0; i < cps_.size(); ++i) {
        const uint32_t c = cps_[i];
        if (c < 0x80) {
            token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
            continue;
        }
        if (!(utils::char_flags(c) & u::kCased)) {  // only cased characters have a lower-case form
            put(token, c);
            continue;
        }
        if (c == u::kFinalSigmaFrom && final_sigma(cps_, i)) {
            put(token, u::kFinalSigmaTo);
            continue;
        }
        uint32_t buf[3];
        const size_t k = utils::to_lower_full(c, buf);
        for (size_t j = 0; j < k; ++j) put(token, buf[j]);
    }
    return true;
}

void tokenise_plain(std::string_view text, std::vector<std::string>& out) {
    PlainTokenizer it(text);
    std::string token;
    while (it.next(token)) out.push_back(token);
}

void decode_utf8(std::string_view text, std::vector<uint32_t>& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t p = 0; p < text.size();) {
        const uint32_t c = decode(text, p);
        out.push_back(c == kBad ? 0xFFFD : c);
    }
}

std::vector<std::string> tokenise(std::string_view text, bool normalize) {
    std::vector<std::string> out;
    if (normalize) {
        tokenise_segmented(text, out);
    } else {
        tokenise_plain(text, out);
    }
    return out;
}

}  // namespace search
