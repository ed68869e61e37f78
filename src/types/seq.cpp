#include "types/seq.hpp"

namespace types {

std::string Seq::to_string_lossy() const {
    std::string out;
    auto put = [&out](uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    switch (kind_) {
        case Kind::Bytes: {
            // UTF-8 decoding with one U+FFFD per maximal invalid subpart.
            const uint8_t* p = bytes_;
            const size_t n = len_;
            size_t i = 0;
            out.reserve(n);
            while (i < n) {
                const uint8_t b = p[i];
                if (b < 0x80) {
                    out.push_back(static_cast<char>(b));
                    ++i;
                    continue;
                }
                size_t need = 0;
                uint32_t c = 0, lo = 0x80, hi = 0xBF;
                if (b >= 0xC2 && b <= 0xDF) { need = 1; c = b & 0x1F; }
                else if (b >= 0xE0 && b <= 0xEF) {
                    need = 2; c = b & 0x0F;
                    if (b == 0xE0) lo = 0xA0;
                    if (b == 0xED) hi = 0x9F;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    need = 3; c = b & 0x07;
                    if (b == 0xF0) lo = 0x90;
                    if (b == 0xF4) hi = 0x8F;
                } else {
                    put(0xFFFD);
                    ++i;
                    continue;
                }
                size_t j = 1;
                for (; j <= need; ++j) {
                    if (i + j >= n) break;
                    const uint8_t cb = p[i + j];
                    if (cb < lo || cb > hi) break;
                    c = (c << 6) | (cb & 0x3F);
                    lo = 0x80;
                    hi = 0xBF;
                }
                if (j == need + 1) put(c);
                else put(0xFFFD);
                i += j;
            }
            break;
        }
        case Kind::Chars:
            for (uint32_t c : chars_)
                if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) put(c);
            break;
        default: break;
    }
    return out;
}

std::vector<uint64_t> Seq::to_u64() const {
    switch (kind_) {
        case Kind::Bytes: return detail::widen<uint64_t>(bytes());
        case Kind::Chars: return detail::widen<uint64_t>(chars());
        default: return hashes_;
    }
}

}  // namespace types
