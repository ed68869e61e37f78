/*
 * Computes SipHash incrementally. The constructor mixes the two key words into four state words,
 * and write packs bytes least significant first into a 64-bit tail, compressing each full eight.
 * finish hands the state plus a final block to sip_finish without changing the hasher. record_hash
 * feeds the tag, then a 0xFF byte, then each position, in that order.
 */
#include "distance/edits/record_hash.hpp"

#include "algorithms/keyed_hash.hpp"

namespace distance::edits {
using algorithms::detail::sipround;

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(uint64_t m) noexcept {
    v3_ ^= m;
    for (int r = 0; r < c_rounds_; ++r) sipround(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher::write(const unsigned char* data, size_t n) noexcept {
    length_ += n;
    for (size_t i = 0; i < n; ++i) {
        tail_ |= static_cast<uint64_t>(data[i]) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
}

void SipHasher::write_u64_le(uint64_t v) noexcept {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    write(bytes, 8);
}

uint64_t SipHasher::finish() const noexcept {
    // The final block keeps the byte count modulo 256 in its top byte, above the pending bytes: 19
    // bytes written leave ntail_ at 3 and put 19 in byte 7.
    return algorithms::detail::sip_finish(v0_, v1_, v2_, v3_, (length_ << 56) | tail_, c_rounds_, d_rounds_);
}

int64_t record_hash(std::string_view tag, std::span<const uint64_t> positions) noexcept {
    SipHasher h(0, 0, 1, 3);
    h.write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
    const unsigned char terminator = 0xff;
    h.write(&terminator, 1);
    for (uint64_t p : positions) h.write_u64_le(p);
    const int64_t v = static_cast<int64_t>(h.finish());
    return v == -1 ? -2 : v;
}

}  // namespace distance::edits
