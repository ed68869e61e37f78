// Inverted lists of the join's targets, built on the pool.
//
// Both indexes of a pair join (the text index over the target texts, the
// sparse index over the target vectors) map keys (terms, token ids) to lists
// of (target, value) in ascending target. A hash map of vectors would cost
// an allocation per key and a cache miss per entry and fill on one thread;
// here the keys live in flat tables and the lists in one array per shard,
// and the build has two passes, each on the pool:
//
// 1. The targets are cut into chunks of consecutive targets (one chunk on one
//    thread). Each chunk numbers its distinct keys in one table per shard
//    (the top bits of the key's keyed hash) and appends one entry (key,
//    target, value) per distinct key of a target to that shard's bucket, in
//    target order.
// 2. Each shard takes the first chunk's table as its own, adds the keys of
//    the other chunks' tables, and lays the entries of its buckets out as one
//    list per key, chunk by chunk. Chunks come in target order and each
//    bucket is in target order, so every list is in ascending target,
//    whatever the chunks and however the pool ran them.
//
// A key's list therefore holds the same entries in the same order as a build
// on one thread would; only the numbering of keys differs, and nothing reads
// it but the lookups.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel/pool.hpp"
#include "parallel/stop.hpp"

namespace join {

struct Posting {
    uint32_t target;
    float weight;
};

namespace postings {

constexpr unsigned kShardBits = 6;
constexpr size_t kShards = size_t{1} << kShardBits;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The shard of a key: the top bits of its hash (the tables use the low ones).
inline size_t shard_of(uint64_t hash) noexcept { return static_cast<size_t>(hash >> (64 - kShardBits)); }

// Keys of a table, stored by id. Texts back to back in one buffer.
struct TextKeys {
    using Key = std::string_view;
    std::string bytes;
    std::vector<size_t> end;
    Key get(uint32_t id) const noexcept {
        const size_t begin = id == 0 ? 0 : end[id - 1];
        return {bytes.data() + begin, end[id] - begin};
    }
    void push(Key k) {
        bytes.append(k);
        end.push_back(bytes.size());
    }
};

struct IdKeys {
    using Key = uint32_t;
    std::vector<uint32_t> ids;
    Key get(uint32_t id) const noexcept { return ids[id]; }
    void push(Key k) { ids.push_back(k); }
};

// Distinct keys numbered 0, 1, ... in order of insertion, found by their
// keyed hash (given by the caller) in an open-addressing table. A slot holds
// the id and six more bits of the hash, so that a probe past another key
// seldom reads that key (a cache miss each); the full hashes are kept for
// growing.
template <class Keys>
class KeyTable {
public:
    using Key = typename Keys::Key;

    uint32_t size() const noexcept { return static_cast<uint32_t>(hash_.size()); }
    Key key(uint32_t id) const noexcept { return keys_.get(id); }
    uint64_t hash(uint32_t id) const noexcept { return hash_[id]; }

    uint32_t find(Key k, uint64_t h) const noexcept {
        if (slots_.empty()) return kNone;
        const size_t mask = slots_.size() - 1;
        const uint32_t tag = tag_of(h);
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots_[i];
            if (slot == 0) return kNone;
            const uint32_t id = (slot & kIdMask) - 1;
            if ((slot & ~kIdMask) == tag && keys_.get(id) == k) return id;
        }
    }

    // Room for `n` keys without growing.
    void reserve(size_t n) {
        size_t slots = std::max<size_t>(64, slots_.size());
        while ((n + 1) * 4 > slots * 3) slots *= 2;
        if (slots != slots_.size()) grow(slots);
    }

    // The id of `k`, and whether it was inserted now.
    std::pair<uint32_t, bool> insert(Key k, uint64_t h) {
        if ((hash_.size() + 1) * 4 > slots_.size() * 3) grow(std::max<size_t>(64, slots_.size() * 2));
        const size_t mask = slots_.size() - 1;
        const uint32_t tag = tag_of(h);
        size_t i = static_cast<size_t>(h) & mask;
        for (;; i = (i + 1) & mask) {
            const uint32_t slot = slots_[i];
            if (slot == 0) break;
            const uint32_t id = (slot & kIdMask) - 1;
            if ((slot & ~kIdMask) == tag && keys_.get(id) == k) return {id, false};
        }
        if (hash_.size() >= kIdMask - 1) throw std::bad_alloc();  // a shard of a chunk: 2^26 keys at most
        const auto id = static_cast<uint32_t>(hash_.size());
        keys_.push(k);
        hash_.push_back(h);
        slots_[i] = tag | (id + 1);
        return {id, true};
    }

private:
    static constexpr unsigned kIdBits = 26;
    static constexpr uint32_t kIdMask = (uint32_t{1} << kIdBits) - 1;
    // Bits that pick neither the shard (the top ones) nor, in any table of
    // fewer than 2^32 slots, the slot.
    static uint32_t tag_of(uint64_t h) noexcept { return static_cast<uint32_t>(h >> 32) << kIdBits; }

    void grow(size_t slots) {
        std::vector<uint32_t> table(slots, 0);
        const size_t mask = slots - 1;
        for (uint32_t id = 0; id < hash_.size(); ++id) {
            size_t i = static_cast<size_t>(hash_[id]) & mask;
            while (table[i] != 0) i = (i + 1) & mask;
            table[i] = tag_of(hash_[id]) | (id + 1);
        }
        slots_ = std::move(table);
    }

    Keys keys_;
    std::vector<uint64_t> hash_;
    std::vector<uint32_t> slots_;  // tag | (id + 1), 0 when empty; a power of two
};

// The lists of one shard: those of key id k are postings[begin[k], begin[k+1]).
template <class Keys>
struct Shard {
    KeyTable<Keys> keys;
    std::vector<uint64_t> begin{0};
    std::vector<Posting> postings;

    std::span<const Posting> list(uint32_t id) const noexcept {
        return {postings.data() + begin[id], static_cast<size_t>(begin[id + 1] - begin[id])};
    }
};

// One entry of the first pass: a key's id in its chunk's table of the
// shard, a target, its value.
template <class V>
struct Entry {
    uint32_t key;
    uint32_t target;
    V value;
};

// What the first pass makes of one chunk of targets.
template <class Keys, class V>
struct Chunk {
    size_t first = 0, last = 0;                   // targets [first, last)
    std::array<KeyTable<Keys>, kShards> keys;     // the chunk's distinct keys, by shard
    std::array<std::vector<Entry<V>>, kShards> buckets;
};

// Chunks of consecutive targets, each of about the same `weight(t)` (the
// work a target brings): a few per worker, one on one thread. Each table of
// a chunk holds a shard's part of its keys, so that growing one is a short
// step even in one chunk of everything.
template <class Keys, class V, class Weight>
std::vector<Chunk<Keys, V>> make_chunks(size_t n, Weight&& weight, parallel::Stop& stop) {
    constexpr size_t kMin = size_t{1} << 15;
    const size_t workers = parallel::num_threads();
    std::vector<Chunk<Keys, V>> chunks(1);
    if (workers > 1) {
        size_t total = 0;
        parallel::Ticker tick(stop, 1u << 16);
        for (size_t t = 0; t < n; ++t) {
            tick();
            total += weight(t);
        }
        const size_t per_chunk = std::max(total / (4 * workers), kMin);
        size_t acc = 0;
        for (size_t t = 0; t < n; ++t) {
            tick();
            acc += weight(t);
            if (acc >= per_chunk && t + 1 < n) {
                chunks.back().last = t + 1;
                chunks.emplace_back().first = t + 1;
                acc = 0;
            }
        }
    }
    chunks.back().last = n;
    return chunks;
}

// The second pass for shard `s`: the entries of that shard from every chunk,
// in chunk order, grouped into lists by key. `lists` gets the shard's keys,
// list bounds and posting targets, `values` the entries' values beside the
// postings (the weights are the caller's to set).
template <class Keys, class V>
void gather_shard(std::vector<Chunk<Keys, V>>& chunks, size_t s, Shard<Keys>& lists, std::vector<V>& values,
                  parallel::Stop& stop) {
    parallel::Ticker tick(stop, 4096);
    size_t bound = 0;
    for (const Chunk<Keys, V>& c : chunks) bound += c.keys[s].size();
    lists.keys = std::move(chunks[0].keys[s]);  // the first chunk's ids stay
    lists.keys.reserve(bound);
    std::vector<uint64_t> count(lists.keys.size(), 0);
    std::vector<uint32_t> to;  // a later chunk's key ids -> the shard's
    for (size_t ci = 0; ci < chunks.size(); ++ci) {
        Chunk<Keys, V>& c = chunks[ci];
        if (ci == 0) {
            for (const Entry<V>& e : c.buckets[s]) {
                tick();
                ++count[e.key];
            }
            continue;
        }
        const KeyTable<Keys>& own = c.keys[s];
        to.resize(own.size());
        for (uint32_t k = 0; k < own.size(); ++k) {
            tick();
            const auto [id, fresh] = lists.keys.insert(own.key(k), own.hash(k));
            if (fresh) count.push_back(0);
            to[k] = id;
        }
        c.keys[s] = KeyTable<Keys>();
        for (Entry<V>& e : c.buckets[s]) {
            tick();
            e.key = to[e.key];
            ++count[e.key];
        }
    }
    lists.begin.assign(count.size() + 1, 0);
    for (size_t k = 0; k < count.size(); ++k) lists.begin[k + 1] = lists.begin[k] + count[k];
    lists.postings.resize(lists.begin.back());
    values.resize(lists.begin.back());
    std::vector<uint64_t>& cursor = count;
    std::copy(lists.begin.begin(), lists.begin.end() - 1, cursor.begin());
    for (Chunk<Keys, V>& c : chunks) {
        for (const Entry<V>& e : c.buckets[s]) {
            tick();
            const uint64_t p = cursor[e.key]++;
            lists.postings[p].target = e.target;
            values[p] = e.value;
        }
        std::vector<Entry<V>>().swap(c.buckets[s]);
    }
}

// The first pass: `scan(c)` fills chunk c, polling the stop as it goes.
template <class Keys, class V, class Scan>
void scan_chunks(std::vector<Chunk<Keys, V>>& chunks, parallel::Stop& stop, Scan&& scan) {
    parallel::for_range(chunks.size(), 1, 2, stop, [&](size_t b, size_t e) {
        for (size_t c = b; c < e; ++c) scan(c);
    });
}

// The second pass: `gather(s)` for every shard.
template <class Gather>
void gather_shards(parallel::Stop& stop, Gather&& gather) {
    parallel::for_range(kShards, 1, 2, stop, [&](size_t b, size_t e) {
        for (size_t s = b; s < e; ++s) gather(s);
    });
}

}  // namespace postings
}  // namespace join
