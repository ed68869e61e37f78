// American Soundex. A code is four ASCII characters: the first ASCII letter
// of the text in upper case, then up to three digits 1-6 for the consonant
// classes that follow, filled with '0'; "0000" when the text holds no ASCII
// letter.
//
// Only the ASCII letters count. Every other character, non-ASCII letters
// included, is skipped wherever it stands, as if it were not there: that is
// why the encoder can walk UTF-8 bytes instead of code points (every byte of
// a multi-byte character is 0x80 or above, never a letter).
//
// The rules that make Soundex more than a table lookup:
// - a letter whose digit equals the previous letter's digit adds nothing,
//   and the first letter's own digit counts as previous (Pfister: P236);
// - H and W are transparent: they neither add a digit nor separate two
//   letters of the same digit (Ashcraft: A261);
// - the vowels and Y add nothing but do separate (sas: S200);
// - encoding stops as soon as the code has four characters.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace distance::phonetic {

using SoundexCode = std::array<char, 4>;

namespace detail {

// Per byte: kSkip for anything that is not an ASCII letter, kTransparent for
// H and W, else the letter's digit 0-6.
inline constexpr uint8_t kSkip = 0xFF;
inline constexpr uint8_t kTransparent = 0xFE;

constexpr std::array<uint8_t, 256> make_soundex_classes() {
    constexpr const char* digits = "01230120022455012623010202";  // A..Z
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kSkip;
    for (int i = 0; i < 26; ++i) {
        const uint8_t d = static_cast<uint8_t>(digits[i] - '0');
        const bool hw = i == 'H' - 'A' || i == 'W' - 'A';
        t['A' + i] = t['a' + i] = hw ? kTransparent : d;
    }
    return t;
}

inline constexpr std::array<uint8_t, 256> kSoundexClass = make_soundex_classes();

}  // namespace detail

// The code of the UTF-8 text `s`.
inline SoundexCode soundex(std::string_view s) noexcept {
    using namespace detail;
    SoundexCode code{'0', '0', '0', '0'};
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && kSoundexClass[p[i]] == kSkip) ++i;
    if (i == n) return code;
    code[0] = static_cast<char>(p[i] & 0xDF);  // upper case of an ASCII letter
    uint8_t last = kSoundexClass[p[i]];
    if (last == kTransparent) last = 0;  // H and W have the digit 0
    size_t len = 1;
    for (++i; i < n; ++i) {
        const uint8_t c = kSoundexClass[p[i]];
        if (c >= kTransparent) continue;  // skipped, or H/W
        if (c == 0) {
            last = 0;  // a vowel or Y separates
            continue;
        }
        if (c != last) {
            code[len++] = static_cast<char>('0' + c);
            if (len == 4) break;
        }
        last = c;
    }
    return code;
}

// Positions at which the codes of two texts agree (0 to 4).
inline unsigned soundex_equal_positions(std::string_view a, std::string_view b) noexcept {
    const SoundexCode x = soundex(a), y = soundex(b);
    unsigned eq = 0;
    for (size_t k = 0; k < 4; ++k) eq += x[k] == y[k];
    return eq;
}

// The count of equal positions times 0.25.
inline double soundex_normalized_similarity(std::string_view a, std::string_view b) noexcept {
    return soundex_equal_positions(a, b) * 0.25;
}

}  // namespace distance::phonetic
