/*
 * Turns a Seq back into text or into 64-bit elements; a Hashes sequence gives empty text and is
 * returned unchanged.
 */
#include "types/seq.hpp"

#include "types/utf8.hpp"

namespace types {

std::string Seq::to_string_lossy() const {
    switch (kind_) {
        case Kind::Bytes: return types::utf8::lossy(bytes_, len_);
        case Kind::Chars: {
            std::string out;
            for (uint32_t c : chars_)
                if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) types::utf8::put(out, c);
            return out;
        }
        default: return {};
    }
}

std::vector<uint64_t> Seq::to_u64() const {
    switch (kind_) {
        case Kind::Bytes: return detail::widen<uint64_t>(bytes());
        case Kind::Chars: return detail::widen<uint64_t>(chars());
        default: return hashes_;
    }
}

}  // namespace types
