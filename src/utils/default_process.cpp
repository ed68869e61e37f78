// One pass over the input. Trimming is decided on the input: a character that
// is not alphanumeric becomes a blank, and lower-casing an alphanumeric
// character never yields white space (the table generator checks this), so
// the trimmed result is the processed text between the first and the last
// alphanumeric input characters. The Final_Sigma context is read in the same
// window: outside it there are only blanks, which are neither cased nor
// case-ignorable and so end the context scan exactly as they would in the
// replaced text.
//
// Each Final_Sigma scan walks over a run of case-ignorable characters next to
// the sigma; a run is walked at most by the sigma on each side of it, so the
// pass stays linear.
#include "utils/default_process.hpp"

#include <algorithm>
#include <iterator>

#include "utils/unicode_tables.hpp"

namespace utils {
namespace {

namespace u = utils::unicode;

// ASCII: lower-case letters and digits as they are, capitals lowered,
// everything else a blank.
constexpr auto kAsciiTable = [] {
    struct {
        uint8_t v[128];
    } t{};
    for (int c = 0; c < 128; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            t.v[c] = static_cast<uint8_t>(c);
        } else if (c >= 'A' && c <= 'Z') {
            t.v[c] = static_cast<uint8_t>(c + ('a' - 'A'));
        } else {
            t.v[c] = ' ';
        }
    }
    return t;
}();

constexpr bool ascii_alnum(uint32_t c) noexcept { return kAsciiTable.v[c] != ' '; }

uint32_t lower_simple(uint32_t cp) noexcept {
    const auto* first = std::begin(u::kLowerRuns);
    const auto* last = std::end(u::kLowerRuns);
    const auto* it =
        std::upper_bound(first, last, cp, [](uint32_t c, const u::LowerRun& r) { return c < r.first; });
    if (it == first) return cp;
    --it;
    if (cp <= it->last && (cp - it->first) % it->stride == 0) return static_cast<uint32_t>(cp + it->delta);
    return cp;
}

// Flags of a code point as the replaced text sees it: a character that is
// not alphanumeric is a blank there, with no flag that matters here.
uint8_t replaced_flags(uint32_t cp) noexcept {
    if (cp < 128) return ascii_alnum(cp) ? char_flags(cp) : 0;
    const uint8_t f = char_flags(cp);
    return (f & u::kAlnum) ? f : 0;
}

template <class CharT>
bool final_sigma(const CharT* in, size_t begin, size_t end, size_t i) noexcept {
    size_t j = i;
    uint8_t f = 0;
    while (j > begin) {
        f = replaced_flags(in[--j]);
        if (!(f & u::kCaseIgnorable)) break;
        f = 0;
    }
    if (!(f & u::kCased)) return false;
    for (j = i + 1; j < end; ++j) {
        f = replaced_flags(in[j]);
        if (!(f & u::kCaseIgnorable)) return !(f & u::kCased);
    }
    return true;
}

}  // namespace

uint8_t char_flags(uint32_t cp) noexcept {
    if (cp > 0x10FFFF) return 0;
    const uint32_t key = (cp << 4) | 0xF;
    const auto* it = std::upper_bound(std::begin(u::kPropRanges), std::end(u::kPropRanges), key);
    return static_cast<uint8_t>(*(it - 1) & 0xF);  // the first range starts at U+0000
}

bool is_alnum(uint32_t cp) noexcept {
    if (cp < 128) return ascii_alnum(cp);
    return (char_flags(cp) & u::kAlnum) != 0;
}

size_t to_lower_full(uint32_t cp, uint32_t out[3]) noexcept {
    if (cp < 128) {
        out[0] = (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
        return 1;
    }
    for (const u::LowerSpecial& s : u::kLowerSpecial) {
        if (s.from == cp) {
            for (uint32_t k = 0; k < s.len; ++k) out[k] = s.to[k];
            return s.len;
        }
    }
    out[0] = lower_simple(cp);
    return 1;
}

size_t default_process_ascii(const uint8_t* in, size_t n, uint8_t* out) noexcept {
    size_t begin = 0;
    while (begin < n && !ascii_alnum(in[begin])) ++begin;
    size_t end = n;
    while (end > begin && !ascii_alnum(in[end - 1])) --end;
    for (size_t i = begin; i < end; ++i) out[i - begin] = kAsciiTable.v[in[i]];
    return end - begin;
}

template <class CharT>
uint32_t default_process(const CharT* in, size_t n, std::vector<uint32_t>& out) {
    out.clear();
    auto alnum = [](uint32_t c) { return is_alnum(c); };
    size_t begin = 0;
    while (begin < n && !alnum(in[begin])) ++begin;
    size_t end = n;
    while (end > begin && !alnum(in[end - 1])) --end;
    out.reserve(end - begin + 2);
    uint32_t max_cp = 0;
    for (size_t i = begin; i < end; ++i) {
        const uint32_t c = in[i];
        if (c < 128) {
            const uint32_t v = kAsciiTable.v[c];
            out.push_back(v);
            max_cp = std::max(max_cp, v);
            continue;
        }
        const uint8_t f = char_flags(c);
        if (!(f & u::kAlnum)) {
            out.push_back(' ');
            max_cp = std::max<uint32_t>(max_cp, ' ');
            continue;
        }
        if (!(f & u::kCased)) {  // only cased characters have a lower-case form
            out.push_back(c);
            max_cp = std::max(max_cp, c);
            continue;
        }
        if (c == u::kFinalSigmaFrom && final_sigma(in, begin, end, i)) {
            out.push_back(u::kFinalSigmaTo);
            max_cp = std::max(max_cp, u::kFinalSigmaTo);
            continue;
        }
        uint32_t buf[3];
        const size_t k = to_lower_full(c, buf);
        for (size_t j = 0; j < k; ++j) {
            out.push_back(buf[j]);
            max_cp = std::max(max_cp, buf[j]);
        }
    }
    return max_cp;
}

template uint32_t default_process<uint8_t>(const uint8_t*, size_t, std::vector<uint32_t>&);
template uint32_t default_process<uint16_t>(const uint16_t*, size_t, std::vector<uint32_t>&);
template uint32_t default_process<uint32_t>(const uint32_t*, size_t, std::vector<uint32_t>&);

}  // namespace utils
