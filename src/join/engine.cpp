// The parallel join engine. It computes what `join_arrays_reference` computes
// (see engine.hpp) with these changes of method, none of which changes a
// value:
//
// - Sparse channel: an inverted index from token id to (target, weight),
//   targets ascending. Walking the source's ids in ascending order and adding
//   each product to its target's f32 accumulator performs, for every target,
//   the additions of the merge in the same order from the same +0.0.
// - Dense channel: targets are packed in blocks of sixteen, dimension-major, so
//   one vector instruction advances sixteen independent sums; each lane still
//   adds its products one by one in index order from -0.0, multiply and add
//   kept apart (the build forbids contraction). Four sources share each load
//   of a block, which gives four independent chains of additions. Lanes whose
//   vectors are longer than the block's shortest finish in scalar code. The
//   dots of a batch of sources are computed tile by tile, so a tile of
//   targets is read from memory once per batch instead of once per source.
// - Dense ranking: lists of more than 20 pairs are ranked by a stable radix
//   sort on order-preserving f32 keys (ties by target index, NaN last). A
//   target that another channel marked finds its rank by binary search in
//   the sorted keys; the others are read in rank order, and since their
//   fused score can only fall with the rank, the reading stops as soon as no
//   further one can enter the n best.
// - Result: a bounded selection of the n best (ties by place in the touched
//   list) instead of a full sort; when no more than 20 targets pass, the same
//   insertion sort in touched order as the reference, so that the ties of a
//   short list keep their defined order.
// - Scratch is per worker and reset sparsely through the touched list.
// - The target's text index, sparse index and dense blocks are built on the
//   pool (postings.hpp), each list in the order a build on one thread gives
//   it, and the builds poll the call's stop like the loop after them.
//
// Where the order of tied scores is left open (lists of more than 20), the
// two engines may break ties differently.
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algorithms/score_order.hpp"
#include "bm25/ranking.hpp"
#include "bm25/tokenizer.hpp"
#include "join/engine.hpp"
#include "parallel/pool.hpp"
#include "utils/keyed_hash.hpp"

namespace join {

namespace {

using algorithms::ScoredIndex;

constexpr size_t kLanes = 16;
constexpr size_t kBatch = 16;        // at most this many sources' dense dots are computed together
constexpr size_t kBatchFloats = size_t{1} << 22;  // and their rows hold at most this many floats
constexpr size_t kTileBlocks = 64;  // blocks per tile (64·16 targets)

// ---- sparse inverted index ----

struct SparseIndex {
    using Shard = postings::Shard<postings::IdKeys>;
    using Chunk = postings::Chunk<postings::IdKeys, float>;
    std::vector<Shard> shards;  // ids are the callers' choice: found by their keyed hash

    SparseIndex(const std::vector<JoinElement>& tgt, parallel::Stop& stop) {
        std::vector<Chunk> chunks = postings::make_chunks<postings::IdKeys, float>(
            tgt.size(), [&](size_t t) { return (tgt[t].sparse ? tgt[t].sparse->size() * 8 : 0) + 16; }, stop);
        postings::scan_chunks(chunks, stop, [&](size_t ci) {
            Chunk& c = chunks[ci];
            parallel::Ticker tick(stop, 4096);
            for (size_t t = c.first; t < c.last; ++t) {
                if (!tgt[t].sparse) continue;
                // Ids are unique within a vector: one entry per id and target.
                for (const SparseEntry& e : *tgt[t].sparse) {
                    tick();
                    const uint64_t h = utils::keyed_hash_u64(e.token_id);
                    const size_t sh = postings::shard_of(h);
                    const uint32_t id = c.keys[sh].insert(e.token_id, h).first;
                    c.buckets[sh].push_back({id, static_cast<uint32_t>(t), e.weight});
                }
            }
        });
        shards.resize(postings::kShards);
        postings::gather_shards(stop, [&](size_t s) {
            Shard& shard = shards[s];
            std::vector<float> weights;
            postings::gather_shard(chunks, s, shard, weights, stop);
            for (size_t p = 0; p < weights.size(); ++p) shard.postings[p].weight = weights[p];
        });
    }

    // The targets holding `token_id`, ascending.
    std::span<const Posting> find(uint32_t token_id) const noexcept {
        const uint64_t h = utils::keyed_hash_u64(token_id);
        const Shard& shard = shards[postings::shard_of(h)];
        const uint32_t id = shard.keys.find(token_id, h);
        if (id == postings::kNone) return {};
        return shard.list(id);
    }
};

// ---- dense blocks ----

struct DenseBlocks {
    struct Block {
        size_t offset = 0;    // into `values`
        uint32_t common = 0;  // shortest length among the block's vectors
        uint16_t present = 0;  // lanes whose target has a vector
    };
    std::vector<Block> blocks;
    std::unique_ptr<float[]> values;  // per block: common × 16 floats, dimension-major
    std::vector<uint32_t> targets;    // targets with a vector, ascending

    DenseBlocks(const std::vector<JoinElement>& tgt, parallel::Stop& stop) {
        const size_t N = tgt.size();
        blocks.resize((N + kLanes - 1) / kLanes);
        constexpr size_t kGrain = 256;  // blocks per piece
        parallel::for_each_index(blocks.size(), kGrain, 2 * kGrain, stop, 64, [&](size_t b) {
            Block& blk = blocks[b];
            uint32_t common = UINT32_MAX;
            for (size_t l = 0; l < kLanes && b * kLanes + l < N; ++l) {
                const auto& d = tgt[b * kLanes + l].dense;
                if (!d) continue;
                blk.present |= static_cast<uint16_t>(1u << l);
                common = std::min<uint32_t>(common, static_cast<uint32_t>(std::min<size_t>(d->size(), UINT32_MAX)));
            }
            blk.common = blk.present ? common : 0;
        });
        size_t total = 0;
        parallel::Ticker tick(stop, 4096);
        for (size_t b = 0; b < blocks.size(); ++b) {
            tick();
            Block& blk = blocks[b];
            for (size_t l = 0; l < kLanes; ++l) {
                if (blk.present >> l & 1u) targets.push_back(static_cast<uint32_t>(b * kLanes + l));
            }
            blk.offset = total;
            total += static_cast<size_t>(blk.common) * kLanes;
        }
        // Every float is written below, the lanes without a vector as zeros.
        values = std::make_unique_for_overwrite<float[]>(total);
        parallel::for_each_index(blocks.size(), kGrain, 2 * kGrain, stop, 1, [&](size_t b) {
            const Block& blk = blocks[b];
            float* out = values.get() + blk.offset;
            for (size_t l = 0; l < kLanes; ++l) {
                if (!(blk.present >> l & 1u)) {
                    for (size_t k = 0; k < blk.common; ++k) out[k * kLanes + l] = 0.0f;
                    continue;
                }
                const float* d = tgt[b * kLanes + l].dense->data();
                for (size_t k = 0; k < blk.common; ++k) out[k * kLanes + l] = d[k];
            }
        });
    }
};

typedef float vf __attribute__((vector_size(kLanes * sizeof(float))));

struct DenseSource {
    const float* v;
    size_t len;
    float* out;  // one entry per target
};

// Dots of up to four source vectors with the vectors of blocks [b0, b1);
// out[t] for every target t of those blocks that has a vector. The four
// sources share each load of a block and give four independent chains of
// additions; every lane still sums its own products in index order.
__attribute__((target_clones("avx512f", "avx2", "default"))) void dense_tile(const DenseSource* srcs, size_t count,
                                                                     const DenseBlocks& db,
                                                                     const std::vector<JoinElement>& tgt, size_t b0,
                                                                     size_t b1) {
    const DenseSource* s[4];
    for (size_t i = 0; i < 4; ++i) s[i] = &srcs[i < count ? i : 0];
    for (size_t b = b0; b < b1; ++b) {
        const DenseBlocks::Block& blk = db.blocks[b];
        if (!blk.present) continue;
        const float* p = db.values.get() + blk.offset;
        size_t K[4];
        for (size_t i = 0; i < 4; ++i) K[i] = std::min<size_t>(s[i]->len, blk.common);
        const size_t k_all = std::min(std::min(K[0], K[1]), std::min(K[2], K[3]));
        vf zero;
        for (size_t l = 0; l < kLanes; ++l) zero[l] = -0.0f;
        vf acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        const float *v0 = s[0]->v, *v1 = s[1]->v, *v2 = s[2]->v, *v3 = s[3]->v;
        for (size_t k = 0; k < k_all; ++k) {
            vf x;
            std::memcpy(&x, p + k * kLanes, sizeof x);
            const vf p0 = v0[k] * x, p1 = v1[k] * x, p2 = v2[k] * x, p3 = v3[k] * x;
            acc0 = acc0 + p0;
            acc1 = acc1 + p1;
            acc2 = acc2 + p2;
            acc3 = acc3 + p3;
        }
        vf acc[4] = {acc0, acc1, acc2, acc3};
        for (size_t i = 0; i < count; ++i) {
            const float* v = s[i]->v;
            for (size_t k = k_all; k < K[i]; ++k) {
                vf x;
                std::memcpy(&x, p + k * kLanes, sizeof x);
                const vf prod = v[k] * x;
                acc[i] = acc[i] + prod;
            }
            for (size_t l = 0; l < kLanes; ++l) {
                if (!(blk.present >> l & 1u)) continue;
                const size_t t = b * kLanes + l;
                float dot = acc[i][l];
                const std::vector<float>& d = *tgt[t].dense;
                const size_t len = std::min(s[i]->len, d.size());
                for (size_t k = K[i]; k < len; ++k) {
                    const float prod = v[k] * d[k];
                    dot = dot + prod;
                }
                s[i]->out[t] = dot;
            }
        }
    }
}

// ---- radix ranking of the dense list ----

// An order-preserving key, descending: smaller keys rank first; -0.0 and
// +0.0 share a key; NaN ranks last.
inline uint32_t desc_key(float f) noexcept {
    uint32_t u = std::bit_cast<uint32_t>(f);
    if ((u & 0x7fffffffu) == 0) u = 0;
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0xffffffffu;
    const uint32_t ord = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return ~ord;
}

struct KeyIdx {
    uint32_t key;
    uint32_t idx;
};

// Sorts `a` by key, stably, using `tmp` as the second buffer.
void radix_sort(std::vector<KeyIdx>& a, std::vector<KeyIdx>& tmp) {
    tmp.resize(a.size());
    constexpr int kBits[3] = {11, 11, 10};
    int shift = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const uint32_t mask = (1u << kBits[pass]) - 1;
        std::array<uint32_t, 2048> count{};
        for (const KeyIdx& x : a) ++count[(x.key >> shift) & mask];
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            const uint32_t v = c;
            c = sum;
            sum += v;
        }
        for (const KeyIdx& x : a) tmp[count[(x.key >> shift) & mask]++] = x;
        a.swap(tmp);
        shift += kBits[pass];
    }
}

// ---- per-worker scratch ----

// What one source element has gathered about one target. Kept together so
// that the fusion reads one cache line per target.
struct Acc {
    double rrf[2];  // text, sparse (the dense term is formed from the rank)
    double raw[2];  // text, sparse (the dense score is read from the dots)
    uint32_t place;  // position in the touched list
    uint8_t flag;
};

struct Scratch {
    size_t n = SIZE_MAX;
    std::vector<Acc> acc;
    std::vector<uint32_t> touched;  // targets marked by text or sparse
    Bm25Index::Scratch bm;
    std::vector<float> sp_acc;
    std::vector<uint8_t> sp_flag;
    std::vector<uint32_t> sp_touched;
    std::vector<float> dots;  // one row of N per source of a batch
    std::vector<KeyIdx> keys, keys_tmp;
    std::vector<std::string> tokens;
    std::vector<ScoredIndex> hits, fuzzy, list;

    struct Cand {
        double score;
        uint32_t target;
        uint64_t place;
    };
    std::vector<Cand> small, heap;
    std::vector<ScoredIndex> result;

    void prepare(size_t N, size_t batch, bool dense) {
        if (n != N) {
            n = N;
            acc.assign(N, Acc{{0.0, 0.0}, {0.0, 0.0}, 0, 0});
            touched.clear();
            bm.resize(N);
            sp_acc.assign(N, 0.0f);
            sp_flag.assign(N, 0);
            sp_touched.clear();
        }
        if (dense && dots.size() != batch * N) dots.assign(batch * N, 0.0f);
    }
};

struct Call {
    const Settings& s;
    const std::string& src_name;
    const std::vector<JoinElement>& src;
    const std::string& tgt_name;
    const std::vector<JoinElement>& tgt;
    uint64_t n;
    std::optional<double> cutoff;
    const Bm25Index* index;
    const SparseIndex* sparse;
    const DenseBlocks* dense;
    const std::vector<uint8_t>* has_dense;
};

// Best first: higher score, NaN last, then earlier place.
inline bool better(const Scratch::Cand& a, const Scratch::Cand& b) noexcept {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.place < b.place;
}

// One source element's pass: the channels mark and score targets in the
// per-target accumulators, then the fusion ranks them and the selection keeps
// the n best.
struct Pass {
    const Call& c;
    const Settings& s;
    Scratch& w;
    const JoinElement& src;
    Acc* acc;
    bool active[3] = {false, false, false};  // text, sparse, dense

    Pass(const Call& call, Scratch& scratch, size_t p)
        : c(call), s(call.s), w(scratch), src(call.src[p]), acc(scratch.acc.data()) {
        for (uint32_t t : w.touched) acc[t] = Acc{{0.0, 0.0}, {0.0, 0.0}, 0, 0};
        w.touched.clear();
    }

    void mark(uint32_t t) {
        if (!acc[t].flag) {
            acc[t].flag = 1;
            acc[t].place = static_cast<uint32_t>(w.touched.size());
            w.touched.push_back(t);
        }
    }
};

// BM25 hits in first-touch order, shared by the text channel and the sparse
// fallback (both score the same tokens against the same index).
void bm25_hits(Pass& e) {
    Scratch& w = e.w;
    w.hits.clear();
    w.tokens.clear();
    search::tokenise_plain(*e.src.text, w.tokens);
    e.c.index->score_all(w.tokens, w.bm);
    for (uint32_t t : w.bm.touched) {
        w.hits.push_back({t, static_cast<double>(w.bm.values[t])});
        w.bm.values[t] = 0.0f;
        w.bm.flags[t] = 0;
    }
    w.bm.touched.clear();
}

// The text channel: the BM25 ranking and the fuzzy ranking of its best
// candidates, both as RRF terms; the raw score is the fuzzy one.
void text_channel(Pass& e) {
    const Settings& s = e.s;
    Scratch& w = e.w;
    Acc* acc = e.acc;
    e.active[0] = true;
    w.list.assign(w.hits.begin(), w.hits.end());
    algorithms::sort_by_score_desc(w.list);
    const uint64_t m = std::min<uint64_t>(w.list.size(), s.bm25_candidates);
    w.fuzzy.clear();
    if (m > 0) {
        search::FuzzyQuery fq(*e.src.text);
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t t = w.list[i].index;
            const double f = e.c.tgt[t].text ? fq.score(*e.c.tgt[t].text) : 0.0;
            acc[t].raw[0] = f;
            w.fuzzy.push_back({t, f});
        }
    }
    algorithms::sort_by_score_desc(w.fuzzy);
    for (size_t r = 0; r < w.list.size(); ++r) {
        const uint32_t t = static_cast<uint32_t>(w.list[r].index);
        acc[t].rrf[0] += rrf_term(s.rrf_k, r + 1);
        e.mark(t);
    }
    for (size_t r = 0; r < w.fuzzy.size(); ++r) acc[w.fuzzy[r].index].rrf[0] += rrf_term(s.rrf_k, r + 1);
}

// The sparse channel: the source's sparse vector against the targets', or,
// without one, the BM25 hits (`fallback`).
void sparse_channel(Pass& e, bool fallback) {
    const Settings& s = e.s;
    Scratch& w = e.w;
    Acc* acc = e.acc;
    const JoinElement& src = e.src;
    w.list.clear();
    if (src.sparse) {
        e.active[1] = true;
        for (const SparseEntry& en : *src.sparse) {
            for (const Posting& q : e.c.sparse->find(en.token_id)) {
                if (!w.sp_flag[q.target]) {
                    w.sp_flag[q.target] = 1;
                    w.sp_touched.push_back(q.target);
                }
                const float prod = en.weight * q.weight;
                w.sp_acc[q.target] = w.sp_acc[q.target] + prod;
            }
        }
        std::sort(w.sp_touched.begin(), w.sp_touched.end());
        for (uint32_t t : w.sp_touched) {
            const float dot = w.sp_acc[t];
            w.sp_acc[t] = 0.0f;
            w.sp_flag[t] = 0;
            if (dot > 0.0f) {
                acc[t].raw[1] = dot;
                e.mark(t);
                w.list.push_back({t, static_cast<double>(dot)});
            }
        }
        w.sp_touched.clear();
    } else if (fallback) {
        e.active[1] = true;
        for (const ScoredIndex& h : w.hits) {
            acc[h.index].raw[1] = h.score;
            e.mark(static_cast<uint32_t>(h.index));
            w.list.push_back(h);
        }
    }
    if (e.active[1]) {
        algorithms::sort_by_score_desc(w.list);
        for (size_t r = 0; r < w.list.size(); ++r) acc[w.list[r].index].rrf[1] += rrf_term(s.rrf_k, r + 1);
    }
}

// The fused score of a target: with one active channel its raw score, else
// the weighted RRF sum over the active channels divided by their weights.
struct Fusion {
    const Pass& e;
    double weight[3];
    int channels = 0, only = 0;
    double divisor = 0.0;

    explicit Fusion(const Pass& pass) : e(pass), weight{pass.s.text_weight, pass.s.sparse_weight, pass.s.dense_weight} {
        double w_sum = 0.0;
        for (int ch = 0; ch < 3; ++ch) {
            if (e.active[ch]) {
                ++channels;
                only = ch;
                w_sum += weight[ch];
            }
        }
        divisor = w_sum > 1e-10 ? w_sum : 1e-10;
    }

    // `dense_rrf` and `dense_raw` only count when the dense channel is active.
    double operator()(uint32_t t, double dense_rrf, double dense_raw) const {
        const Acc& a = e.acc[t];
        if (channels == 1) return only == 2 ? dense_raw : a.raw[only];
        double sum = 0.0;
        if (e.active[0]) sum += a.rrf[0] * weight[0];
        if (e.active[1]) sum += a.rrf[1] * weight[1];
        if (e.active[2]) sum += dense_rrf * weight[2];
        return sum / divisor;
    }
};

// The result list. The first 21 passing entries are kept as they are (a
// list of up to 20 is ranked by insertion in touched order); the n best go
// through a bounded heap whose root is the worst kept entry.
struct Selection {
    const Call& c;
    Scratch& w;
    size_t passed = 0;

    Selection(const Call& call, Scratch& scratch) : c(call), w(scratch) {
        w.small.clear();
        w.heap.clear();
    }

    static bool heap_worse(const Scratch::Cand& a, const Scratch::Cand& b) { return better(a, b); }

    // False when the entry fails the cutoff.
    bool offer(const Scratch::Cand& e) {
        if (c.cutoff && !(e.score >= *c.cutoff)) return false;
        ++passed;
        if (w.small.size() <= 20) w.small.push_back(e);
        const uint64_t n = c.n;
        if (n == 0) return true;
        if (w.heap.size() < n) {
            w.heap.push_back(e);
            std::push_heap(w.heap.begin(), w.heap.end(), heap_worse);
        } else if (better(e, w.heap.front())) {
            std::pop_heap(w.heap.begin(), w.heap.end(), heap_worse);
            w.heap.back() = e;
            std::push_heap(w.heap.begin(), w.heap.end(), heap_worse);
        }
        return true;
    }

    // The kept entries, best first, into w.result.
    void finish() {
        const uint64_t n = c.n;
        w.result.clear();
        if (passed <= 20) {
            std::sort(w.small.begin(), w.small.end(),
                      [](const Scratch::Cand& a, const Scratch::Cand& b) { return a.place < b.place; });
            for (const Scratch::Cand& e : w.small) w.result.push_back({e.target, e.score});
            algorithms::sort_by_score_desc(w.result);
            if (w.result.size() > n) w.result.resize(static_cast<size_t>(n));
        } else {
            std::sort(w.heap.begin(), w.heap.end(), better);
            for (const Scratch::Cand& e : w.heap) w.result.push_back({e.target, e.score});
        }
    }
};

// The dense channel, offered with the fusion: every target with a vector is
// scored, and the dense ranking decides the dense term. Targets that no
// other channel marked come after the marked ones in the touched list, in
// ascending index, and their fused score only falls with the dense rank:
// past the n-th of them that passes (and once more than 20 entries have
// passed, so that the short-list rule cannot apply), or past the first that
// fails the cutoff, none can enter.
void offer_with_dense(Pass& e, const float* dots, const Fusion& fused, Selection& sel) {
    const Call& c = e.c;
    const Settings& s = e.s;
    Scratch& w = e.w;
    Acc* acc = e.acc;
    const uint64_t n = c.n;
    const uint32_t n_marked = static_cast<uint32_t>(w.touched.size());
    const std::vector<uint32_t>& targets = c.dense->targets;
    const bool monotone = targets.size() > 20;  // NaN scores may sit anywhere in an insertion-sorted list
    w.keys.resize(targets.size());
    if (targets.size() <= 20) {
        w.list.clear();
        for (uint32_t t : targets) w.list.push_back({t, static_cast<double>(dots[t])});
        algorithms::sort_by_score_desc(w.list);
        for (size_t r = 0; r < w.list.size(); ++r) w.keys[r] = KeyIdx{0, static_cast<uint32_t>(w.list[r].index)};
    } else {
        for (size_t i = 0; i < targets.size(); ++i) w.keys[i] = KeyIdx{desc_key(dots[targets[i]]), targets[i]};
        radix_sort(w.keys, w.keys_tmp);
    }
    if (!monotone) {
        for (size_t r = 0; r < w.keys.size(); ++r) {
            const uint32_t t = w.keys[r].idx;
            const uint64_t place = acc[t].flag ? acc[t].place : uint64_t{n_marked} + t;
            sel.offer({fused(t, rrf_term(s.rrf_k, r + 1), static_cast<double>(dots[t])), t, place});
        }
    } else {
        // Marked targets find their rank in the sorted keys; (key, index)
        // is the order of the stable radix sort.
        for (uint32_t t : w.touched) {
            if (!(*c.has_dense)[t]) continue;
            const KeyIdx k{desc_key(dots[t]), t};
            const size_t r = static_cast<size_t>(
                std::lower_bound(w.keys.begin(), w.keys.end(), k,
                                 [](const KeyIdx& a, const KeyIdx& b) {
                                     return a.key < b.key || (a.key == b.key && a.idx < b.idx);
                                 }) -
                w.keys.begin());
            sel.offer({fused(t, rrf_term(s.rrf_k, r + 1), static_cast<double>(dots[t])), t, acc[t].place});
        }
        uint64_t taken = 0;
        [[maybe_unused]] double last = std::numeric_limits<double>::infinity();
        for (size_t r = 0; r < w.keys.size(); ++r) {
            const uint32_t t = w.keys[r].idx;
            if (acc[t].flag) continue;
            const Scratch::Cand cand{fused(t, rrf_term(s.rrf_k, r + 1), static_cast<double>(dots[t])), t,
                                     uint64_t{n_marked} + t};
            // What the early stop rests on: unmarked targets' fused scores
            // only fall along the dense ranking (NaN dots rank last).
            assert(std::isnan(cand.score) || std::isnan(last) || cand.score <= last);
            last = cand.score;
            if (!sel.offer(cand)) break;
            if (++taken >= n && sel.passed > 20) break;
        }
    }
    // The other marked targets (text or sparse hits without a vector).
    for (uint32_t t : w.touched) {
        if (!(*c.has_dense)[t]) sel.offer({fused(t, 0.0, 0.0), t, acc[t].place});
    }
}

void element(const Call& c, Scratch& w, size_t p, const float* dots, std::vector<JoinRow>& rows) {
    const Settings& s = c.s;
    Pass e(c, w, p);
    const JoinElement& src = e.src;
    const size_t N = c.tgt.size();
    Acc* acc = e.acc;

    const bool text_on = s.text_weight > 0.0 && c.index != nullptr && src.text.has_value();
    const bool fallback = s.sparse_weight > 0.0 && !src.sparse && c.index != nullptr && src.text.has_value();
    w.hits.clear();
    if (text_on || fallback) bm25_hits(e);
    if (text_on) text_channel(e);
    if (s.sparse_weight > 0.0) sparse_channel(e, fallback);
    e.active[2] = s.dense_weight > 0.0 && src.dense.has_value();

    const Fusion fused(e);
    Selection sel(c, w);
    if (!e.active[2]) {
        for (uint32_t t : w.touched) sel.offer({fused(t, 0.0, 0.0), t, acc[t].place});
    } else {
        offer_with_dense(e, dots, fused, sel);
    }
    sel.finish();

    const uint64_t n = c.n;
    if ((!c.cutoff || *c.cutoff <= 0.0) && w.result.size() < n) {
        for (size_t t = 0; t < N && w.result.size() < n; ++t) {
            if (acc[t].flag || (e.active[2] && (*c.has_dense)[t])) continue;
            w.result.push_back({t, 0.0});
        }
    }
    for (const ScoredIndex& r : w.result) {
        const uint64_t t = r.index;
        JoinRow row;
        row.src_array = c.src_name;
        row.src_idx = p;
        row.src_text = src.text;
        row.tgt_array = c.tgt_name;
        row.tgt_idx = t;
        row.tgt_text = c.tgt[t].text;
        row.score = r.score;
        if (e.active[0]) row.text_score = acc[t].raw[0];
        if (e.active[1]) row.sparse_score = acc[t].raw[1];
        if (e.active[2]) row.dense_score = (*c.has_dense)[t] ? static_cast<double>(dots[t]) : 0.0;
        rows.push_back(std::move(row));
    }
}

}  // namespace

std::vector<JoinRow> MultiJoiner::join_arrays_inner(const std::string& src_name, const std::vector<JoinElement>& src,
                                                    const std::string& tgt_name, const std::vector<JoinElement>& tgt,
                                                    uint64_t n, std::optional<double> score_cutoff,
                                                    parallel::Stop& stop) const {
    const Settings& s = settings;
    // The join's own rule, unlike the scorers': a NaN cutoff fails every
    // score, and it does not call for zero-score padding either.
    if (score_cutoff && std::isnan(*score_cutoff)) return {};
    std::optional<Bm25Index> index;
    if (wants_text_index(s, src, tgt)) index.emplace(tgt, s, stop);
    auto any = [&](auto has) { return std::any_of(src.begin(), src.end(), has); };
    std::optional<SparseIndex> sparse;
    if (s.sparse_weight > 0.0 && any([](const JoinElement& e) { return e.sparse.has_value(); })) sparse.emplace(tgt, stop);
    std::optional<DenseBlocks> dense;
    const bool dense_on = s.dense_weight > 0.0 && any([](const JoinElement& e) { return e.dense.has_value(); });
    if (dense_on) dense.emplace(tgt, stop);

    std::vector<uint8_t> has_dense;
    if (dense_on) {
        has_dense.assign(tgt.size(), 0);
        for (uint32_t t : dense->targets) has_dense[t] = 1;
    }
    const Call call{s, src_name, src, tgt_name, tgt, n, score_cutoff, index ? &*index : nullptr,
                    sparse ? &*sparse : nullptr, dense ? &*dense : nullptr, &has_dense};
    std::vector<std::vector<JoinRow>> per_source(src.size());
    tbb::enumerable_thread_specific<Scratch> scratch;
    const size_t N = tgt.size();
    const size_t batch = std::clamp<size_t>(kBatchFloats / std::max<size_t>(N, 1), 1, kBatch);
    // The loop hands out whole batches: the sources of a batch share every
    // load of a tile of target vectors and fill the kernel's four chains,
    // where a piece of one source streams all the targets' vectors alone and
    // computes each of its products four times. Smaller pieces (multiples of
    // the kernel's four where they can be) only when there are too few
    // sources for two pieces per worker.
    const size_t workers = parallel::num_threads();
    size_t grain = std::clamp<size_t>((src.size() + 2 * workers - 1) / (2 * workers), 1, batch);
    if (grain > 4) grain -= grain % 4;

    parallel::for_range(src.size(), grain, 0, stop, [&](size_t begin, size_t end) {
        Scratch& w = scratch.local();
        w.prepare(N, batch, dense_on);
        for (size_t b = begin; b < end; b += batch) {
            const size_t e = std::min(end, b + batch);
            if (dense_on) {
                DenseSource group[kBatch];
                size_t count = 0;
                for (size_t p = b; p < e; ++p) {
                    if (!src[p].dense) continue;
                    group[count++] = DenseSource{src[p].dense->data(), src[p].dense->size(), w.dots.data() + (p - b) * N};
                }
                const size_t nb = dense->blocks.size();
                for (size_t b0 = 0; b0 < nb; b0 += kTileBlocks) {
                    // A batch's dots can take long with many or long vectors.
                    stop.check();
                    const size_t b1 = std::min(nb, b0 + kTileBlocks);
                    for (size_t i = 0; i < count; i += 4) dense_tile(group + i, std::min<size_t>(4, count - i), *dense, tgt, b0, b1);
                }
            }
            for (size_t p = b; p < e; ++p) {
                // One element is a pass over every target: a poll each.
                stop.check();
                element(call, w, p, dense_on ? w.dots.data() + (p - b) * N : nullptr, per_source[p]);
            }
        }
    });

    size_t total = 0;
    for (const auto& r : per_source) total += r.size();
    std::vector<JoinRow> rows;
    rows.reserve(total);
    parallel::Ticker tick(stop, 4096);
    for (auto& r : per_source) {
        for (JoinRow& row : r) {
            tick();
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace join
