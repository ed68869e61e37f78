// The hash of an `Editop` or `Opcode`: SipHash-1-3 with a zero key over the
// tag's UTF-8 bytes, a 0xFF terminator (so that no tag is a prefix of the
// bytes of another record) and each position as 8 little-endian bytes.
// With a fixed key the value is the same in every process, so hashes may be
// stored; it deliberately does not follow the hash of the equal tuple.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace distance::edits {

// SipHash with a configurable number of compression and finalisation
// rounds, fed incrementally; the bytes fed are hashed as one message.
class SipHasher {
public:
    SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds) noexcept;
    void write(const unsigned char* data, size_t n) noexcept;
    void write_u64_le(uint64_t v) noexcept;
    uint64_t finish() const noexcept;

private:
    void compress(uint64_t m) noexcept;
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // pending bytes, least significant first
    size_t ntail_ = 0;
    uint64_t length_ = 0;
    int c_rounds_, d_rounds_;
};

// The hash of a record with this tag and these positions, as the signed
// value Python receives; -1 (the C API's error value) becomes -2.
int64_t record_hash(std::string_view tag, std::span<const uint64_t> positions) noexcept;

}  // namespace distance::edits
