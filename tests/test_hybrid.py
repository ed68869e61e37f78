import copy
import json
import math
import os
import pickle
import platform
import random
import struct
import subprocess
import sys

import pytest

from _sorvane import HybridSearchIndex
from reference import bm25_okapi_scores, bm25_pool, lcs_bits

TWO = 2 / 61     # rank 1 in two rankings
THREE = 3 / 61   # rank 1 in three rankings


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- a slow reference of the fused ranking. Every sort here keeps ties in
# order; the module does so for lists of at most 20 entries, so on larger
# lists the comparison needs distinct keys (strict=True checks them) ----

def indel(a, b):
    return len(a) + len(b) - 2 * lcs_bits(a, b)


def fuzzy(q, t):
    if not q and not t:
        return 1.0
    return 1.0 - indel(q, t) / (len(q) + len(t))


def norm(v):
    s = -0.0
    for x in v:
        s = f32(s + f32(x * x))
    return f32(math.sqrt(s)) if s > 0 else 1.0


def cosine(q, qn, e):
    d = -0.0
    for x, y in zip(q, e):
        d = f32(d + f32(x * y))
    return f32(d / f32(qn * norm(e)))


def stable_desc(items, key, strict):
    out = sorted(items, key=lambda c: -key[c])
    if strict and len(out) > 20:
        keys = [key[c] for c in out]
        assert len(set(keys)) == len(keys), "tied keys: the module's order is not defined"
    return out


def reference(corpus, emb, query, qemb=None, n=5, rrf_k=60, bm25_candidates=100, allowed=None, strict=False,
              cut=True, k1=1.5, b=0.75):
    """The fused (text, score) list. BM25 scores and the pool come from the
    plain restatement, never from the module's own BM25 index."""
    scores = bm25_okapi_scores(corpus, query, k1, b, allowed)
    last = {t: d for d, t in enumerate(corpus)}
    p = min(max(bm25_candidates, 10 * n), 2 ** 64 - 1)
    pool = bm25_pool(scores, p)
    if strict and len(pool) > 20:
        assert len({s for _, s in pool}) == len(pool), "tied BM25 scores: the module's order is not defined"
    if pool:
        cand = [(last[corpus[d]], corpus[d]) for d, _ in pool]
    else:
        cand = [(d, corpus[d]) for d in range(len(corpus))
                if allowed is None or (d < len(allowed) and allowed[d])]
    def term(rank):  # the denominator saturates at 2^64 - 1
        return 1.0 / min(rrf_k + 1 + rank, 2 ** 64 - 1)
    fused = [0.0] * len(corpus)
    for i, (d, _) in enumerate(cand if pool else []):
        fused[d] += term(i)
    fz = [fuzzy(query, t) for _, t in cand]
    for j, c in enumerate(stable_desc(range(len(cand)), fz, strict)):
        fused[cand[c][0]] += term(j)
    if emb is not None and qemb is not None:
        q = [f32(x) for x in qemb]
        qn = norm(q)
        cos = [cosine(q, qn, [f32(x) for x in emb[d]]) for d, _ in cand]
        for k, c in enumerate(stable_desc(range(len(cand)), cos, strict)):
            fused[cand[c][0]] += term(k)
    out = sorted([(t, fused[d]) for d, t in cand], key=lambda e: -e[1])
    return out[:n] if cut else out


WORDS = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "caf\xe9", "\u0394elta", "x"]


def random_corpus(rng, n_docs):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 5))) + str(i)
            for i in range(n_docs)]


def test_random_corpora_match_the_reference():
    rng = random.Random(17)
    for _ in range(60):
        corpus = random_corpus(rng, rng.randrange(0, 12))
        dim = rng.randrange(0, 4) if corpus else 0  # an empty corpus has dim 0
        emb = [[rng.choice([0.0, 1.0, -0.5, rng.uniform(-1, 1)]) for _ in range(dim)] for _ in corpus]
        index = HybridSearchIndex(corpus, emb)
        for _ in range(5):
            query = " ".join(rng.choice(WORDS + ["zzz", ""]) for _ in range(rng.randrange(0, 3)))
            qemb = [rng.uniform(-1, 1) for _ in range(dim)] if rng.random() < 0.7 else None
            n = rng.randrange(0, 4)
            allowed = None
            if rng.random() < 0.4:
                allowed = [rng.random() < 0.6 for _ in range(rng.randrange(0, len(corpus) + 3))]
            kw = dict(query_embedding=qemb, n=n, rrf_k=rng.choice([0, 1, 60]), bm25_candidates=rng.randrange(0, 20))
            got = index.search_filtered(query, allowed=allowed, **kw)
            assert got == reference(corpus, emb, query, allowed=allowed, qemb=qemb, **{
                k: v for k, v in kw.items() if k != "query_embedding"}), (corpus, query, kw, allowed)
            if allowed is None:
                assert index.search(query, **kw) == got


# ---- pools chosen by the bounded heap: more than 256 documents and a pool
# size below their number ----

def test_heap_selected_small_pools_match_the_reference_with_ties():
    # At most 20 pool entries: every ranking keeps ties in a defined order, so
    # the many tied BM25 scores of a few words show which documents the heap
    # kept and in which order it left them.
    rng = random.Random(31)
    for n_docs in (257, 300, 520):
        corpus = random_corpus(rng, n_docs)
        emb = [[rng.uniform(-1, 1) for _ in range(3)] for _ in corpus]
        index = HybridSearchIndex(corpus, emb)
        for _ in range(25):
            query = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 3)))
            n, candidates = rng.randrange(0, 3), rng.randrange(1, 21)
            qemb = [rng.uniform(-1, 1) for _ in range(3)] if rng.random() < 0.5 else None
            allowed = None
            if rng.random() < 0.4:
                allowed = [rng.random() < 0.8 for _ in range(rng.randrange(n_docs + 3))]
            if not bm25_pool(bm25_okapi_scores(corpus, query, allowed=allowed), max(candidates, 10 * n)):
                continue  # every document a candidate: the heap is not involved
            got = index.search_filtered(query, qemb, n, 60, candidates, allowed)
            want = reference(corpus, emb, query, qemb, n, 60, candidates, allowed, strict=True)
            assert got == want, (n_docs, query, n, candidates, qemb is None, allowed)


SPREAD_WORDS = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "caf\xe9", "\u0394elta", "kiwi",
                "lemon", "mango", "nut", "olive", "pear", "quince"]


SPREAD_K1, SPREAD_B = 1.2, 0.7310585786300049


def spread_corpus(rng, n_docs):
    # Distinct token counts and distinct lengths in characters (separators
    # pad them apart) keep BM25 scores, fuzzy scores and so the order of
    # large pools free of ties; so does a b that makes no two documents'
    # length norms an exact multiple of each other (SPREAD_B).
    counts = list(range(1, n_docs + 1))
    rng.shuffle(counts)
    corpus, lengths = [], set()
    for i, k in enumerate(counts):
        text = " ".join(rng.choice(SPREAD_WORDS) for _ in range(k)) + f" u{i}"
        while len(text) in lengths:
            text += "-"
        lengths.add(len(text))
        corpus.append(text)
    return corpus


@pytest.mark.parametrize("n_docs, seed", [(300, 41), (650, 42)])
def test_heap_selected_large_pools_match_the_reference(n_docs, seed):
    rng = random.Random(seed)
    corpus = spread_corpus(rng, n_docs)
    emb = [[rng.uniform(-1, 1) for _ in range(4)] for _ in corpus]
    index = HybridSearchIndex(corpus, emb, SPREAD_K1, SPREAD_B)
    for query in ["apple", "caf\xe9", "\u0394elta", "quince", "nut", "u7"]:
        for n, candidates in [(5, 100), (25, 30), (40, 250), (3, n_docs - 1)]:
            qemb = [rng.uniform(-1, 1) for _ in range(4)] if rng.random() < 0.5 else None
            allowed = None if rng.random() < 0.5 else [rng.random() < 0.7 for _ in range(rng.randrange(n_docs + 3))]
            got = index.search_filtered(query, qemb, n, 60, candidates, allowed)
            full = reference(corpus, emb, query, qemb, n, 60, candidates, allowed, strict=True, cut=False,
                             k1=SPREAD_K1, b=SPREAD_B)
            # Equal fused scores may come in any order past 20 entries: the
            # scores, in order, and each document's own score must agree.
            fused = dict(full)
            assert [s for _, s in got] == [s for _, s in full[:n]], (query, n, candidates, qemb is None)
            assert all(fused.get(t) == s for t, s in got) and len({t for t, _ in got}) == len(got)


# ---- construction, properties, pickling ----

def test_construction_edge_cases():
    empty = HybridSearchIndex([])
    assert (empty.num_docs, empty.dim, empty.has_vectors, empty.has_metadata) == (0, 0, False, False)
    with_list = HybridSearchIndex([], [])
    assert (with_list.has_vectors, with_list.dim) == (True, 0)
    zero_dim = HybridSearchIndex(["a", "b"], [[], []])
    assert (zero_dim.has_vectors, zero_dim.dim) == (True, 0)
    index = HybridSearchIndex(corpus=("a b", "c"), embeddings=[(1, 2, 3), [4.0, 5, 6]], k1=1.2, b=0.5)
    assert (index.num_docs, index.dim, index.has_vectors) == (2, 3, True)


@pytest.mark.parametrize("args, exc, message", [
    ((["a", "b"], [[1.0, 2.0], [1.0]]), ValueError, "embedding 1 has 1 dims, expected 2"),
    ((["a", "b"], [[1.0]]), ValueError, "embeddings length (1) must match corpus length (2)"),
    ((["a"], [[1.0], [2.0]]), ValueError, "embeddings length (2) must match corpus length (1)"),
    (("ab",), TypeError, "argument 'corpus': Can't extract `str` to `Vec`"),
    (([1],), TypeError, "argument 'corpus': 'int' object cannot be converted to str"),
    ((["a"], "x"), TypeError, "argument 'embeddings': Can't extract `str` to `Vec`"),
    ((["a"], [["x"]]), TypeError, "argument 'embeddings': must be real number, not str"),
    ((["a"], None, "k"), TypeError, "argument 'k1': must be real number, not str"),
    ((["a"], None, 1.0, None), TypeError, "argument 'b': must be real number, not NoneType"),
    # The first failing argument is reported.
    (("ab", "x", "k"), TypeError, "argument 'corpus': Can't extract `str` to `Vec`"),
])
def test_construction_errors(args, exc, message):
    with pytest.raises(exc) as e:
        HybridSearchIndex(*args)
    assert str(e.value) == message


def test_pickling_keeps_everything():
    index = HybridSearchIndex(["red fox", "blue fox", "red fox"], [[0.1, 2], [3, 4], [1e39, -0.0]], 1.2, 0.6)
    index.set_metadata_json(["{}", "{}", "{}"])
    reduced = index.__reduce__()
    cls, state = reduced[:2]
    assert cls is HybridSearchIndex
    assert state == (["red fox", "blue fox", "red fox"],
                     [[0.10000000149011612, 2.0], [3.0, 4.0], [math.inf, -0.0]], 1.2, 0.6)
    assert math.copysign(1.0, state[1][2][1]) == -1.0
    restored = pickle.loads(pickle.dumps(index))
    assert (restored.num_docs, restored.dim, restored.has_vectors, restored.has_metadata) == (3, 2, True, True)
    assert restored.__reduce__()[:3] == index.__reduce__()[:3]
    assert restored.search("fox", [1.0, 1.0]) == index.search("fox", [1.0, 1.0])
    plain = HybridSearchIndex(["a"])
    assert plain.__reduce__() == (HybridSearchIndex, (["a"], None, 1.5, 0.75))


PICKLE_METADATA = [
    json.dumps({"price": 3, "name": "Apple", "tags": ["a", "b"], "deep": {"x": [1, {"y": None}]}}),
    json.dumps({"price": -2.5, "name": "banana", "in": True, "esc": 'q"\\\x00\x1f\u00e9\U0001F600'},
               ensure_ascii=False),
    # Kinds that must survive: a float without a fraction, -0, huge and tiny
    # floats, the integer extremes; a repeated key keeps its last value.
    '{"f": 2.0, "z": -0, "big": 1.7976931348623157e308, "tiny": 5e-324, "u": 18446744073709551615, '
    '"s": -9223372036854775808, "k": 1, "k": 2}',
    '[1, "x", null]',
    '"just a string"',
    'null',
]
PICKLE_FILTERS = [
    ["comparison", "price", ">", 0], ["comparison", "f", "=", 2], ["comparison", "z", "=", 0],
    ["comparison", "k", "=", 2], ["in", "name", ["Apple", "banana"]], ["comparison", "u", ">", 1e19],
    ["comparison", "esc", "=", 'q"\\\x00\x1f\u00e9\U0001F600'], ["exists", "deep.x"],
    ["comparison", "tiny", ">", 0], ["comparison", "s", "<", -9.2e18],
]


def assert_same_metadata_answers(twin, index, vector):
    # Every filter, and a filtered search sorted by metadata keys.
    for f in PICKLE_FILTERS:
        text = json.dumps(f)
        assert twin.evaluate_filter_mask(text) == index.evaluate_filter_mask(text), f
    keys = [("price", True), ("name", False)]
    exists = json.dumps(["exists", "price"])
    assert twin.search_filtered_sorted("apple", vector, 3, filter_json=exists, sort_keys=keys) == \
        index.search_filtered_sorted("apple", vector, 3, filter_json=exists, sort_keys=keys)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("metadata", [None, PICKLE_METADATA])
def test_pickle_round_trip_on_every_protocol(protocol, metadata):
    corpus = ["apple pie", "banana split", "cherry tart", "apple", "x", "y"]
    index = HybridSearchIndex(corpus, [[float(i), 1.0] for i in range(6)], 1.1, 0.7)
    if metadata is not None:
        index.set_metadata_json(metadata)
    data = pickle.dumps(index, protocol)
    restored = pickle.loads(data)
    assert restored.has_metadata == (metadata is not None)
    assert restored.__reduce__()[:2] == index.__reduce__()[:2]
    assert restored.search("apple", [1.0, 0.5], n=6) == index.search("apple", [1.0, 0.5], n=6)
    if metadata is None:
        assert index.__reduce__() == (HybridSearchIndex, (corpus, [[float(i), 1.0] for i in range(6)], 1.1, 0.7))
        return
    assert_same_metadata_answers(restored, index, None)
    # The state is one JSON text per document that reads back into the same
    # values; a second round gives the same state.
    state = index.__reduce__()[2]
    assert [json.loads(t) for t in state] == [json.loads(t) for t in metadata]
    # A float without a fraction stays a float (in Python 2 == 2.0).
    assert type(json.loads(state[2])["f"]) is float
    assert restored.__reduce__()[2] == state
    assert pickle.loads(pickle.dumps(restored, protocol)).__reduce__()[2] == state


def test_pickle_state_setter():
    index = HybridSearchIndex(["a", "b"])
    index.set_metadata_json(['{"k": 1}', '{"k": 2}'])
    cls, args, state, items, pairs, setter = index.__reduce__()
    assert (cls, items, pairs, state) == (HybridSearchIndex, None, None, ['{"k":1}', '{"k":2}'])
    # It pickles as the class's own method, so loading needs nothing else.
    assert setter.__reduce__() == (getattr, (HybridSearchIndex, "set_metadata_json"))
    other = HybridSearchIndex(*args)
    assert setter(other, state) is None and other.has_metadata
    assert other.evaluate_filter_mask('["comparison", "k", "=", 2]') == [False, True]
    with pytest.raises(ValueError, match="metadata length"):
        setter(other, ["{}"])
    with pytest.raises(TypeError):
        setter("not an index", state)
    with pytest.raises(TypeError):
        setter(other)
    # No public name was added for it.
    assert sorted(n for n in dir(HybridSearchIndex) if not n.startswith("_")) == [
        "dim", "evaluate_filter_mask", "has_metadata", "has_vectors", "num_docs", "search", "search_filtered",
        "search_filtered_sorted", "set_metadata_json"]


# Pickles written before the metadata travelled: they load, without metadata.
OLD_PICKLES = [
    bytes.fromhex("8002635f736f7276616e650a487962726964536561726368496e6465780a7100285d7101285803000000612062710258"
                  "01000000637103655d7104285d710528473ff0000000000000470000000000000000655d710628470000000000000000"
                  "473ff00000000000006565473ff8000000000000473fe80000000000007471075271082e"),
    b'c_sorvane\nHybridSearchIndex\np0\n((lp1\nVa b\np2\naVc\np3\naNF1.5\nF0.75\ntp4\nRp5\n.',
]


@pytest.mark.parametrize("data", OLD_PICKLES)
def test_old_pickles_load(data):
    index = pickle.loads(data)
    assert (index.num_docs, index.has_metadata) == (2, False)
    assert index.__reduce__()[1][0] == ["a b", "c"]


# Pickles of an index with metadata as this version writes them (the state
# setter form), protocols 0 and 4: they load on either interpreter.
METADATA_PICKLES = [
    b'c_sorvane\nHybridSearchIndex\np0\n((lp1\nVa b\np2\naVc\np3\na(lp4\n(lp5\nF1.0\naF0.0\naa(lp6\nF0.0\naF1.0\n'
    b'aaF1.5\nF0.75\ntp7\nRp8\nc__builtin__\ngetattr\np9\n(g0\nVset_metadata_json\np10\ntp11\nRp12\ng8\n(lp13\n'
    b'V{"k":1}\np14\naV{"k":2,"s":"x"}\np15\na\x86R0.',
    bytes.fromhex("800495cd000000000000008c085f736f7276616e65948c11487962726964536561726368496e646578949394285d9428"
                  "8c03612062948c016394655d94285d9428473ff0000000000000470000000000000000655d94284700000000000000"
                  "00473ff00000000000006565473ff8000000000000473fe8000000000000749452948c086275696c74696e73948c07"
                  "6765746174747294939468028c117365745f6d657461646174615f6a736f6e9486945294680a5d94288c077b226b22"
                  "3a317d948c0f7b226b223a322c2273223a2278227d94658652302e"),
]


@pytest.mark.parametrize("data", METADATA_PICKLES)
def test_pickles_with_metadata_load(data):
    index = pickle.loads(data)
    assert (index.num_docs, index.dim, index.has_metadata) == (2, 2, True)
    assert index.__reduce__()[:3] == (HybridSearchIndex, (["a b", "c"], [[1.0, 0.0], [0.0, 1.0]], 1.5, 0.75),
                                      ['{"k":1}', '{"k":2,"s":"x"}'])
    assert index.evaluate_filter_mask('["comparison", "k", "=", 2]') == [False, True]


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda i: copy.deepcopy([i, i])[1]],
                         ids=["copy", "deepcopy", "deepcopy inside a list"])
@pytest.mark.parametrize("metadata", [None, PICKLE_METADATA])
@pytest.mark.parametrize("vectors", [False, True])
def test_copies_answer_as_the_original(how, metadata, vectors):
    corpus = ["apple pie", "banana split", "cherry tart", "apple", "x", "y"]
    index = HybridSearchIndex(corpus, [[float(i), 1.0] for i in range(6)] if vectors else None, 1.1, 0.7)
    if metadata is not None:
        index.set_metadata_json(metadata)
    twin = how(index)
    assert type(twin) is HybridSearchIndex and twin is not index
    assert twin.__reduce__()[:3] == index.__reduce__()[:3]
    assert (twin.num_docs, twin.dim, twin.has_vectors, twin.has_metadata) == \
        (index.num_docs, index.dim, index.has_vectors, index.has_metadata)
    vector = [1.0, 0.5] if vectors else None
    for query in ["apple", "banana x", "zzz"]:
        assert twin.search(query, vector, n=6) == index.search(query, vector, n=6)
        assert twin.search_filtered(query, vector, 6, allowed=[True, False] * 3) == \
            index.search_filtered(query, vector, 6, allowed=[True, False] * 3)
    if metadata is None:
        return
    assert_same_metadata_answers(twin, index, vector)
    # Each goes its own way afterwards.
    twin.set_metadata_json(["{}"] * 6)
    assert index.__reduce__()[2] != twin.__reduce__()[2]
    assert index.evaluate_filter_mask('["exists", "price"]') != twin.evaluate_filter_mask('["exists", "price"]')


def test_class_surface():
    assert HybridSearchIndex.__module__ == "_sorvane"
    with pytest.raises(AttributeError):
        HybridSearchIndex(["a"]).num_docs = 3


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="PyPy drops method docstrings")
def test_docstrings():
    assert HybridSearchIndex.__text_signature__ == "(corpus, embeddings=None, k1=1.5, b=0.75)"
    assert HybridSearchIndex.__doc__.startswith(
        "Hybrid search index combining BM25 text retrieval, fuzzy string matching,\n"
        "and dense vector (embedding) similarity via 3-way Reciprocal Rank Fusion.\n")
    assert HybridSearchIndex.__doc__.endswith("Designed for million-scale corpora.")
    assert HybridSearchIndex.search.__text_signature__ == \
        "($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100)"
    assert HybridSearchIndex.search.__doc__.startswith(
        "3-way hybrid search: BM25 + Fuzzy + Dense via Reciprocal Rank Fusion.")
    assert HybridSearchIndex.search_filtered.__text_signature__ == \
        "($self, query, query_embedding=None, n=5, rrf_k=60, bm25_candidates=100, allowed=None)"
    assert HybridSearchIndex.num_docs.__doc__ == "Number of documents in the index."
    assert HybridSearchIndex.dim.__doc__ == "Embedding dimensionality (0 if no embeddings)."
    assert HybridSearchIndex.__reduce__.__doc__ == "Pickle support."


# ---- searches ----

CORPUS = ["the quick brown fox", "a lazy dog", "quick fox jumps", "the dog sleeps"]
EMB = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.5, 0.2]]


def test_best_fused_scores():
    index = HybridSearchIndex(CORPUS, EMB)
    # "quick fox jumps" is first by BM25 and by fuzzy score; its embedding is
    # the query's direction.
    assert index.search("quick fox jumps") [0] == ("quick fox jumps", TWO)
    assert index.search("quick fox jumps", [2.0, 2.0])[0] == ("quick fox jumps", THREE)
    assert TWO == 0.03278688524590164 and THREE == 0.04918032786885246


def test_query_vector_checks():
    index = HybridSearchIndex(CORPUS, EMB)
    for qemb in ([1.0], [1.0, 2.0, 3.0], []):
        with pytest.raises(ValueError) as e:
            index.search("fox", qemb, n=0)
        assert str(e.value) == f"query_embedding has {len(qemb)} dims, expected 2"
    # An index without embeddings ignores the query vector, whatever its length.
    plain = HybridSearchIndex(CORPUS)
    assert plain.search("fox", [1.0, 2.0, 3.0]) == plain.search("fox")
    # dim 0 refuses a non-empty vector, also over an empty corpus.
    with pytest.raises(ValueError, match="query_embedding has 1 dims, expected 0"):
        HybridSearchIndex([], []).search("x", [1.0])
    assert HybridSearchIndex([], []).search("x", []) == []


def test_zero_vectors_tie():
    index = HybridSearchIndex(["aa", "ab", "ac"], [[0.0, 0.0], [0.0, 0.0], [0.0, 0.0]])
    with_zero_query = index.search("zz", [0.0, 0.0], n=3)
    without = index.search("zz", n=3)
    # Every cosine is zero: the dense ranking keeps candidate order and adds
    # 1/61, 1/62, 1/63 in that order.
    assert [t for t, _ in with_zero_query] == [t for t, _ in without]
    assert [s - w for (_, s), (_, w) in zip(with_zero_query, without)] == pytest.approx([1 / 61, 1 / 62, 1 / 63])


def test_empty_pool_ranks_every_allowed_document():
    index = HybridSearchIndex(["abc", "abd", "xyz"], [[1.0], [1.0], [1.0]])
    res = index.search("qqq", n=3)
    assert len(res) == 3 and all(s <= TWO for _, s in res)
    exact = index.search("abd", [1.0], n=1)  # BM25 finds "abd": three rankings
    assert exact == [("abd", 3 / 61)]
    # The empty-pool case gives 2/61 at most with a vector, 1/61 without.
    assert HybridSearchIndex(["abc"], [[1.0]]).search("", [1.0]) == [("abc", TWO)]
    assert HybridSearchIndex(["abc"]).search("") == [("abc", 1 / 61)]
    # A mask shorter than the corpus leaves out the documents past its end.
    assert [t for t, _ in index.search_filtered("qqq", n=5, allowed=[True, False])] == ["abc"]
    # Every document with a BM25 score masked out: the empty-pool case over the allowed ones.
    assert [t for t, _ in index.search_filtered("abd", n=5, allowed=[True, False, True])] == ["abc", "xyz"]


def test_short_mask_and_documents_past_its_end():
    index = HybridSearchIndex(["fox one", "fox two", "fox three"])
    got = index.search_filtered("fox", n=5, allowed=[False])
    assert sorted(t for t, _ in got) == ["fox three", "fox two"]
    assert index.search_filtered("fox", n=5, allowed=[True, True, True, False, False]) == index.search("fox", n=5)


def test_duplicate_texts_keep_their_own_embeddings():
    corpus = ["same text", "other", "same text"]
    index = HybridSearchIndex(corpus, [[1.0, 0.0], [0.5, 0.5], [0.0, 1.0]])
    # Both copies are candidates of their own: first and second by BM25 and
    # by fuzzy score (ties keep document order), while the dense ranking puts
    # document 2, whose embedding is the query's direction, first.
    assert index.search("same text", [0.0, 1.0], n=3) == [
        ("same text", 1 / 61 + 1 / 61 + 1 / 62),
        ("same text", 1 / 62 + 1 / 62 + 1 / 61),
    ]


def test_counts_saturate_and_rrf_k_zero():
    index = HybridSearchIndex(CORPUS)
    huge = 2 ** 64 - 1
    assert len(index.search("fox", n=huge, bm25_candidates=huge, rrf_k=huge)) == 2
    assert index.search("fox", n=huge, rrf_k=huge)[0][1] == 2 / 2.0 ** 64
    assert index.search("quick fox jumps", rrf_k=0)[0] == ("quick fox jumps", 2.0)
    assert index.search("fox", n=0) == []
    assert HybridSearchIndex([]).search("fox") == []


def test_nan_embeddings_do_not_break_the_order():
    rng = random.Random(2)
    corpus = [f"doc {i} word{i % 7}" for i in range(300)]
    emb = [[math.nan if i % 5 == 0 else rng.uniform(-1, 1), rng.uniform(-1, 1)] for i in range(300)]
    index = HybridSearchIndex(corpus, emb)
    res = index.search("doc", [1.0, 0.5], n=300)
    assert sorted(t for t, _ in res) == sorted(corpus)
    scores = [s for _, s in res]
    assert scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("kwargs, message", [
    (dict(query=1), "argument 'query': 'int' object cannot be converted to str"),
    (dict(query="a", query_embedding="ab"), "argument 'query_embedding': Can't extract `str` to `Vec`"),
    (dict(query="a", n=2.5), "argument 'n': 'float' object cannot be interpreted as an integer"),
    (dict(query="a", allowed=[1, 0]), "argument 'allowed': 'int' object cannot be converted to bool"),
    (dict(query="a", allowed="ab"), "argument 'allowed': Can't extract `str` to `Vec`"),
])
def test_search_argument_errors(kwargs, message):
    with pytest.raises(TypeError) as e:
        HybridSearchIndex(CORPUS).search_filtered(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("name, value", [("n", -1), ("rrf_k", 2 ** 64), ("bm25_candidates", -5)])
def test_counts_out_of_range(name, value):
    with pytest.raises(OverflowError):
        HybridSearchIndex(CORPUS).search("fox", **{name: value})


# ---- the empty-pool case over more than 20 candidates: every ranking puts
# equal scores in candidate order, so the result is the reference's (whose
# sorts are stable) whatever the thread count and whichever candidates the
# length bound lets the search skip ----

EMPTY_POOL_WORDS = ["ab", "ba", "abc", "c", "caf\xe9", "\u0394b", "aab", "bbbb", ""]


def empty_pool_corpus(rng, n_docs):
    # Few distinct short texts: many equal fuzzy scores, and lengths that
    # range from empty to far longer than the query.
    return [" ".join(rng.choice(EMPTY_POOL_WORDS) for _ in range(rng.choice([0, 1, 1, 2, 3, 8])))
            for _ in range(n_docs)]


@pytest.mark.parametrize("n_docs, seed", [(21, 1), (60, 2), (300, 3), (2500, 4)])
def test_empty_pool_matches_the_reference_with_ties_in_candidate_order(n_docs, seed):
    rng = random.Random(seed)
    corpus = empty_pool_corpus(rng, n_docs)
    emb = [[rng.choice([0.0, 1.0, -1.0, 0.5]) for _ in range(3)] for _ in corpus]
    index = HybridSearchIndex(corpus, emb)
    # No token of these queries is in the corpus: the pool is empty.
    queries = ["abq", "q", "", "caf\xe9q", "zzzzzzzzzzzzzzzzzzzzab", "\u0394bq aq"]
    for query in queries:
        for n in (0, 1, 3, 25, n_docs + 5):
            for rrf_k in (60, 0, 2 ** 60, 2 ** 64 - 2):
                allowed = None if rng.random() < 0.5 else [rng.random() < 0.7 for _ in range(rng.randrange(n_docs + 3))]
                qemb = None if rng.random() < 0.5 else [rng.choice([0.0, 1.0, 2.0]) for _ in range(3)]
                got = index.search_filtered(query, qemb, n, rrf_k, 100, allowed)
                want = reference(corpus, emb, query, qemb, n, rrf_k, 100, allowed)
                assert got == want, (query, n, rrf_k, allowed is None, qemb)


def test_empty_pool_scores_documents_whose_bound_equals_the_floor():
    # Workers score pieces of the candidates in no fixed order, sharing the
    # n-th best score found so far, and pass over a document whose length
    # caps its score below it. Here a thousand long documents come first,
    # then texts that all score exactly their length's bound: a piece of
    # those that starts after a later piece has raised the floor to their
    # score must still score them, since the earlier position wins the tie.
    corpus = ["z" * 2000] * 1000 + ["abq%05d" % i for i in range(1000, 3000)]
    index = HybridSearchIndex(corpus)
    want = ["abq%05d" % i for i in range(1000, 1003)]
    for _ in range(10):
        assert [t for t, _ in index.search("abq", None, n=3)] == want


LARGE_RUN = r"""
import random, sys
from _sorvane import HybridSearchIndex
rng = random.Random(4)
words = ["alpha", "beta", "gamma", "delta", "eps"]
corpus = [" ".join(rng.choice(words) for _ in range(4)) + f" n{i}" for i in range(4000)]
emb = [[rng.uniform(-1, 1) for _ in range(8)] for _ in corpus]
index = HybridSearchIndex(corpus, emb)
out = []
for q in ["alpha", "gamma delta", "nothing here"]:
    out.append(index.search(q, [0.3] * 8, n=50, bm25_candidates=3000))
    out.append(index.search(q, None, n=50, bm25_candidates=3000))
print(repr(out))
"""


def test_parallel_and_sequential_paths_agree():
    # More than 2,000 candidates: fuzzy scores and cosines run on the pool,
    # unless the pool has a single worker.
    def run(threads):
        env = dict(os.environ, SORVANE_NUM_THREADS=str(threads))
        return subprocess.run([sys.executable, "-c", LARGE_RUN], env=env, capture_output=True, text=True,
                              check=True).stdout
    assert run(1) == run(4)
