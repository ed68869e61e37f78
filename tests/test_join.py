"""MultiJoiner: arrays and their checks, the channels and their fusion, the rows.

The parallel engine is checked against the plain reference engine in
tests/cpp/test_join.cpp; here the cases are small enough to compute by hand.
"""
import decimal
import fractions
import math
import pickle
import platform
import random
import re
import signal
import struct

import pytest

import _sorvane as m
from support import Index

KEYS = ["src_array", "src_idx", "src_text", "tgt_array", "tgt_idx", "tgt_text",
        "score", "text_score", "sparse_score", "dense_score"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def rrf(rank, k=60):
    return 1.0 / (k + rank)


def joiner(**kw):
    return m.MultiJoiner(**kw)


def pairs(rows):
    return [(r["src_idx"], r["tgt_idx"], r["score"]) for r in rows]


# ---- construction and arrays ----

def test_constructor_stores_any_value_and_exposes_none():
    j = m.MultiJoiner(-1.0, 0.0, float("nan"), 0.0, float("inf"), "bm25l", 0, 0)
    assert j.num_arrays == 0
    for name in ["text_weight", "rrf_k", "bm25_variant", "arrays"]:
        assert not hasattr(j, name)
    m.MultiJoiner(text_weight=2, rrf_k=True, bm25_candidates=2**64 - 1)


@pytest.mark.parametrize("kw, exc, text", [
    ({"rrf_k": -1}, OverflowError, None),
    ({"bm25_candidates": 2**64}, OverflowError, None),
    ({"rrf_k": 1.5}, TypeError, "argument 'rrf_k'"),
    ({"bm25_variant": 1}, TypeError, "argument 'bm25_variant'"),
    ({"text_weight": "x"}, TypeError, "argument 'text_weight'"),
    ({"nope": 1}, TypeError, "nope"),
])
def test_constructor_errors(kw, exc, text):
    with pytest.raises(exc) as e:
        m.MultiJoiner(**kw)
    if text:
        assert text in str(e.value)


@pytest.mark.skipif(platform.python_implementation() != "CPython", reason="PyPy drops method docstrings")
def test_docstrings():
    assert m.MultiJoiner.__doc__.startswith("Fuzzy full-join across multiple named arrays.")
    assert m.MultiJoiner.__text_signature__ == (
        "(text_weight=1.0, sparse_weight=1.0, dense_weight=1.0, bm25_k1=1.5, bm25_b=0.75, bm25_variant=...,"
        " rrf_k=60, bm25_candidates=100)")
    assert m.MultiJoiner.add_array.__doc__.startswith("Add a named array.")
    assert m.MultiJoiner.join_pair.__doc__ == "Run the join for one specific ordered pair."
    assert m.MultiJoiner.num_arrays.__doc__ == "Number of arrays currently registered."
    assert m.MultiJoiner.join.__text_signature__ == "($self, n=1, score_cutoff=None)"
    assert m.MultiJoiner.__module__ == "_sorvane"


@pytest.mark.parametrize("args, kw, exc, text", [
    (("a",), {}, ValueError, "add_array: at least one of texts, sparse, dense must be provided"),
    (("a", None, None, None), {}, ValueError, "add_array: at least one of texts, sparse, dense must be provided"),
    (("a", ["x", "y"], [{}]), {}, ValueError, "add_array: sparse length mismatch"),
    (("a",), {"sparse": [{}], "dense": [[1.0], [2.0]]}, ValueError, "add_array: dense length mismatch"),
    (("a", ["x", "y"], [{}], [[1.0]]), {}, ValueError, "add_array: sparse length mismatch"),
    (("a", "xy"), {}, TypeError, "argument 'texts': Can't extract `str` to `Vec`"),
    (("a",), {"dense": ["ab"]}, TypeError, "argument 'dense': Can't extract `str` to `Vec`"),
    (("a",), {"dense": "ab"}, TypeError, "argument 'dense': Can't extract `str` to `Vec`"),
    (("a", [1]), {}, TypeError, "argument 'texts'"),
    (("a", 5), {}, TypeError, "argument 'texts'"),
    (("a",), {"sparse": [[1]]}, TypeError, "argument 'sparse'"),
    (("a",), {"sparse": [{"k": 1.0}]}, TypeError, "argument 'sparse'"),
    (("a",), {"sparse": [{1: "w"}]}, TypeError, "argument 'sparse'"),
    (("a",), {"sparse": [{-1: 1.0}]}, OverflowError, "out of range integral type conversion attempted"),
    (("a",), {"sparse": [{2**32: 1.0}]}, OverflowError, "out of range integral type conversion attempted"),
    (("a",), {"dense": [[1.0, None]]}, TypeError, "argument 'dense'"),
    ((1, ["x"]), {}, TypeError, "argument 'name'"),
    ((), {"texts": ["x"]}, TypeError, "name"),
])
def test_add_array_errors_leave_the_instance_unchanged(args, kw, exc, text):
    j = joiner()
    with pytest.raises(exc) as e:
        j.add_array(*args, **kw)
    assert text in str(e.value)
    assert j.num_arrays == 0


class _Index:
    def __index__(self):
        return 3


class _IntOnly:
    def __int__(self):
        return 3


@pytest.mark.parametrize("key, message", [
    # Integers only, by their index: PyPy's own conversion would truncate a
    # float or call __int__, so 1.7 would join token 1.
    (1.7, "argument 'sparse': 'float' object cannot be interpreted as an integer"),
    (3.0, "argument 'sparse': 'float' object cannot be interpreted as an integer"),
    (fractions.Fraction(3, 1), "argument 'sparse': 'Fraction' object cannot be interpreted as an integer"),
    # (the type's name differs: PyPy's decimal module is written in Python)
    (decimal.Decimal(3), "argument 'sparse': '%s' object cannot be interpreted as an integer"
     % ("decimal.Decimal" if platform.python_implementation() == "CPython" else "Decimal")),
    (_IntOnly(), "argument 'sparse': '_IntOnly' object cannot be interpreted as an integer"),
    ("3", "argument 'sparse': 'str' object cannot be interpreted as an integer"),
    (None, "argument 'sparse': 'NoneType' object cannot be interpreted as an integer"),
])
def test_sparse_keys_must_be_integers(key, message):
    j = joiner()
    with pytest.raises(TypeError) as e:
        j.add_array("a", None, [{key: 1.0}])
    assert str(e.value) == message
    assert j.num_arrays == 0


@pytest.mark.parametrize("key", [-1, 2**32, Index(-1), Index(2**32)])
def test_sparse_key_out_of_range_has_exactly_its_own_text(key):
    # The range check's own error, not a conversion's: no argument name.
    j = joiner()
    with pytest.raises(OverflowError) as e:
        j.add_array("a", sparse=[{key: 1.0}])
    assert type(e.value) is OverflowError
    assert str(e.value) == "out of range integral type conversion attempted"
    assert j.num_arrays == 0


@pytest.mark.parametrize("key", [3, True, _Index()])
def test_sparse_keys_with_an_integer_index(key):
    j = joiner(text_weight=0.0, dense_weight=0.0)
    j.add_array("a", None, [{key: 2.0}])
    j.add_array("b", None, [{int(key.__index__()): 1.5, 0: 1.0}])
    assert [r["sparse_score"] for r in j.join_pair("a", "b")] == [3.0]


def test_add_array_counts_and_forms():
    j = joiner()
    j.add_array("a", [])
    j.add_array("a", ("x", None), None, None)
    j.add_array("b", dense=[[1.0], None, []])
    j.add_array("", sparse=[{4294967295: 1.0, 0: 2.0}, {}, None])
    assert j.num_arrays == 4


def test_sparse_items_are_sorted_by_id_and_stored_as_f32():
    # Text and dense off: sparse alone, so the score is the dot product.
    j = joiner(text_weight=0.0, dense_weight=0.0)
    j.add_array("a", sparse=[{3: 0.1, 1: 2.0, 2: 0.5}])
    j.add_array("b", sparse=[{1: 1.0, 2: 1.0, 3: 1.0}, {3: 1.0}, {7: 1.0}])
    rows = j.join_pair("a", "b", n=3)
    expected0 = f32(f32(f32(2.0) + f32(0.5)) + f32(0.1))
    assert pairs(rows) == [(0, 0, expected0), (0, 1, f32(0.1)), (0, 2, 0.0)]
    assert rows[2]["sparse_score"] == 0.0


# ---- rows ----

def test_rows_keys_in_order_and_absent_values():
    j = joiner()
    j.add_array("A", texts=[None])
    j.add_array("B", texts=["hello"])
    rows = j.join()
    assert [list(r) for r in rows] == [KEYS, KEYS]
    assert rows[0] == {"src_array": "A", "src_idx": 0, "src_text": None, "tgt_array": "B", "tgt_idx": 0,
                       "tgt_text": "hello", "score": 0.0, "text_score": None, "sparse_score": None,
                       "dense_score": None}
    assert (rows[1]["src_array"], rows[1]["tgt_array"]) == ("B", "A")


def test_not_picklable():
    j = joiner()
    j.add_array("a", texts=["x"])
    with pytest.raises(TypeError, match="cannot pickle 'MultiJoiner' object"):
        pickle.dumps(j)


def test_join_order_of_pairs_and_names():
    j = joiner()
    for name in ["A", "B", "A"]:
        j.add_array(name, texts=["x"])
    got = [(r["src_array"], r["tgt_array"]) for r in j.join()]
    assert got == [("A", "B"), ("A", "A"), ("B", "A"), ("B", "A"), ("A", "A"), ("A", "B")]
    assert joiner().join() == []
    one = joiner()
    one.add_array("A", texts=["x"])
    assert one.join(5, 0.0) == []


def test_join_pair_lookup():
    j = joiner()
    j.add_array("A", texts=["first"])
    j.add_array("A", texts=["second", "third"])
    j.add_array("B", texts=["x"])
    rows = j.join_pair("A", "A", n=5)
    assert [(r["src_text"], r["tgt_text"]) for r in rows] == [("first", "first")]
    with pytest.raises(KeyError) as e:
        j.join_pair("X", "Y")
    assert e.value.args[0] == "unknown array 'X'"
    with pytest.raises(KeyError) as e:
        j.join_pair("A", "b")
    assert e.value.args[0] == "unknown array 'b'"


@pytest.mark.parametrize("call, exc, text", [
    (lambda j: j.join(None), TypeError, "argument 'n'"),
    (lambda j: j.join(-1), OverflowError, None),
    (lambda j: j.join(1, "x"), TypeError, "argument 'score_cutoff'"),
    (lambda j: j.join_pair("A"), TypeError, "tgt_name"),
    (lambda j: j.join_pair(1, "A"), TypeError, "argument 'src_name'"),
    (lambda j: j.join_pair("A", "A", n=None), TypeError, "argument 'n'"),
])
def test_join_argument_errors(call, exc, text):
    j = joiner()
    j.add_array("A", texts=["x"])
    with pytest.raises(exc) as e:
        call(j)
    if text:
        assert text in str(e.value)


def test_score_cutoff_none_and_omitted_agree():
    j = joiner()
    j.add_array("A", texts=["a b", "c"], dense=[[1.0, 0.0], [0.0, 1.0]])
    j.add_array("B", texts=["b", "c d", "e"], dense=[[0.5, 0.5], [0.0, 2.0], [1.0, 1.0]])
    assert j.join(2) == j.join(2, None)


@pytest.mark.parametrize("arrays", [
    # Text alone, the example of the report: a cutoff that fails every score.
    [("s", dict(texts=["apple"])), ("t", dict(texts=["apple", "banana"]))],
    # Three channels, and a source element no channel scores (padding case).
    [("s", dict(texts=["a b", None], dense=[[1.0, 0.0], None])),
     ("t", dict(texts=["b", "c d", "e"], dense=[[0.5, 0.5], [0.0, 2.0], [1.0, 1.0]]))],
    # Dense alone over more than 20 targets (the radix-ranked path).
    [("s", dict(dense=[[1.0, -1.0], [0.5, 0.5]])), ("t", dict(dense=[[i / 7, 1 - i / 9] for i in range(30)]))],
])
def test_nan_cutoff_yields_no_rows(arrays):
    j = joiner()
    for name, kw in arrays:
        j.add_array(name, **kw)
    nan = float("nan")
    assert j.join_pair("s", "t", 2, nan) == []
    assert j.join_pair("s", "t", n=40, score_cutoff=-nan) == []
    assert j.join(3, nan) == []
    assert j.join_pair("s", "t", 2) != []


# ---- channels and fusion ----

def test_no_active_channel_pads_with_zero_rows():
    j = joiner()
    j.add_array("S", texts=[None], sparse=[None], dense=[None])
    j.add_array("T", texts=["a", "b", "c"])
    assert pairs(j.join_pair("S", "T", n=2)) == [(0, 0, 0.0), (0, 1, 0.0)]
    assert pairs(j.join_pair("S", "T", n=10)) == [(0, 0, 0.0), (0, 1, 0.0), (0, 2, 0.0)]
    assert j.join_pair("S", "T", n=0) == []
    assert j.join_pair("S", "T", n=2, score_cutoff=0.5) == []
    # All weights off: no channel either.
    off = joiner(text_weight=0.0, sparse_weight=-1.0, dense_weight=float("nan"))
    off.add_array("S", texts=["a"], sparse=[{1: 1.0}], dense=[[1.0]])
    off.add_array("T", texts=["a"], sparse=[{1: 1.0}], dense=[[1.0]])
    assert [(r["score"], r["text_score"], r["sparse_score"], r["dense_score"]) for r in off.join_pair("S", "T")] \
        == [(0.0, None, None, None)]


def test_text_alone_scores_fuzzy_and_candidates_cut():
    j = joiner(sparse_weight=0.0, dense_weight=0.0, bm25_candidates=1)
    j.add_array("S", texts=["apple pie"])
    j.add_array("T", texts=["apple", "apple pie", "cherry"])
    rows = j.join_pair("S", "T", n=3)
    # BM25 ranks "apple pie" first (both terms); only it gets a fuzzy score;
    # "apple" is a later hit (0.0) and "cherry" is padding.
    assert pairs(rows) == [(0, 1, 1.0), (0, 0, 0.0), (0, 2, 0.0)]
    assert [r["text_score"] for r in rows] == [1.0, 0.0, 0.0]
    assert [r["sparse_score"] for r in rows] == [None] * 3
    zero = joiner(sparse_weight=0.0, dense_weight=0.0, bm25_candidates=0)
    zero.add_array("S", texts=["apple pie"])
    zero.add_array("T", texts=["apple", "apple pie"])
    # Every hit scores 0.0; the rows keep the BM25 rank order.
    assert pairs(zero.join_pair("S", "T", n=2)) == [(0, 1, 0.0), (0, 0, 0.0)]


def test_text_without_shared_terms_pads():
    j = joiner(sparse_weight=0.0)
    j.add_array("S", texts=["zzz"])
    j.add_array("T", texts=["a", "b"])
    rows = j.join_pair("S", "T", n=2)
    assert pairs(rows) == [(0, 0, 0.0), (0, 1, 0.0)]
    assert [r["text_score"] for r in rows] == [0.0, 0.0]


def test_weighted_rrf_of_text_and_dense():
    j = joiner(text_weight=2.0, sparse_weight=0.0, dense_weight=1.0)
    j.add_array("S", texts=["red apple"], dense=[[1.0, 0.0]])
    j.add_array("T", texts=["red apple", "green pear", "red"], dense=[[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]])
    rows = j.join_pair("S", "T", n=3)
    # BM25: t0 (both terms) then t2 ("red"); fuzzy: t0 = 1.0, t2 = 6/12.
    # Dense: t1 = 1.0, t2 = 0.5, t0 = 0.0.
    text = {0: rrf(1) + rrf(1), 2: rrf(2) + rrf(2), 1: 0.0}
    dense = {1: rrf(1), 2: rrf(2), 0: rrf(3)}
    fused = {t: (0.0 + text[t] * 2.0 + dense[t] * 1.0) / 3.0 for t in range(3)}
    order = sorted(fused, key=lambda t: -fused[t])
    assert pairs(rows) == [(0, t, fused[t]) for t in order]
    by_t = {r["tgt_idx"]: r for r in rows}
    assert by_t[1]["text_score"] == 0.0 and by_t[1]["dense_score"] == 1.0
    assert by_t[2]["text_score"] == 0.5 and by_t[2]["sparse_score"] is None


def test_weight_sum_floor():
    j = joiner(text_weight=1e-12, sparse_weight=0.0, dense_weight=1e-12)
    j.add_array("S", texts=["a"], dense=[[1.0]])
    j.add_array("T", texts=["a"], dense=[[1.0]])
    (row,) = j.join_pair("S", "T")
    assert row["score"] == (0.0 + (rrf(1) + rrf(1)) * 1e-12 + rrf(1) * 1e-12) / 1e-10


def test_empty_sparse_vector_counts_its_weight():
    j = joiner(dense_weight=0.0)
    j.add_array("S", texts=["a"], sparse=[{}])
    j.add_array("T", texts=["a", "b"], sparse=[{1: 1.0}, None])
    rows = j.join_pair("S", "T", n=2)
    assert pairs(rows) == [(0, 0, (rrf(1) + rrf(1)) / 2.0), (0, 1, 0.0)]
    assert rows[0]["sparse_score"] == 0.0
    alone = joiner(text_weight=0.0, dense_weight=0.0)
    alone.add_array("S", sparse=[{}])
    alone.add_array("T", sparse=[{1: 1.0}, {2: 1.0}])
    assert pairs(alone.join_pair("S", "T", n=5)) == [(0, 0, 0.0), (0, 1, 0.0)]


def test_sparse_falls_back_to_bm25_of_the_text():
    corpus = ["the quick fox", "a lazy dog", "quick quick dog", "nothing here"]
    j = joiner(text_weight=0.0, dense_weight=0.0)
    j.add_array("S", texts=["quick dog"])
    j.add_array("T", texts=corpus)
    rows = j.join_pair("S", "T", n=4)
    scores = m.BM25Index(corpus).get_scores("quick dog")
    expect = sorted([(t, s) for t, s in enumerate(scores) if s > 0], key=lambda p: -p[1])
    got = [(r["tgt_idx"], r["score"]) for r in rows[:len(expect)]]
    assert [t for t, _ in got] == [t for t, _ in expect]
    for (_, a), (_, b) in zip(got, expect):
        assert a == pytest.approx(b, rel=1e-6)
        assert a == f32(a)  # accumulated in f32
    assert rows[-1]["tgt_idx"] == 3 and rows[-1]["score"] == 0.0


def test_dense_alone_lengths_cutoff_and_padding():
    j = joiner(text_weight=0.0, sparse_weight=0.0)
    j.add_array("S", dense=[[1.0, 2.0, 3.0]])
    j.add_array("T", dense=[[1.0], [-1.0, -1.0, -1.0, 5.0], [], None, [0.5, 0.5]])
    rows = j.join_pair("S", "T", n=5)
    assert pairs(rows) == [(0, 4, 1.5), (0, 0, 1.0), (0, 2, -0.0), (0, 1, -6.0), (0, 3, 0.0)]
    assert math.copysign(1.0, rows[2]["score"]) == -1.0
    assert rows[4]["dense_score"] == 0.0
    # Cutoff 0.0: the negative target is dropped and not padded back in.
    assert pairs(j.join_pair("S", "T", n=5, score_cutoff=0.0)) == \
        [(0, 4, 1.5), (0, 0, 1.0), (0, 2, -0.0), (0, 3, 0.0)]
    # A positive cutoff: no padding.
    assert pairs(j.join_pair("S", "T", n=5, score_cutoff=1.2)) == [(0, 4, 1.5)]
    assert j.join_pair("S", "T", n=5, score_cutoff=2.0) == []
    # A score equal to the cutoff passes.
    assert pairs(j.join_pair("S", "T", n=1, score_cutoff=1.5)) == [(0, 4, 1.5)]


def test_dense_values_are_f32():
    j = joiner(text_weight=0.0, sparse_weight=0.0)
    j.add_array("S", dense=[[0.1]])
    j.add_array("T", dense=[[0.1]])
    assert j.join_pair("S", "T")[0]["score"] == f32(f32(0.1) * f32(0.1))


def test_equal_fused_scores_keep_touched_order():
    j = joiner(sparse_weight=0.0, dense_weight=0.0)
    j.add_array("S", texts=["w"])
    j.add_array("T", texts=["w x", "x w", "w"])
    # "w" alone is shorter, so it ranks first by BM25; the other two tie and
    # keep their first-touch (index) order, as do their equal fuzzy scores.
    assert [r["tgt_idx"] for r in j.join_pair("S", "T", n=3)] == [2, 0, 1]


def test_largest_rrf_k_gives_finite_scores():
    j = joiner(rrf_k=2**64 - 1, sparse_weight=0.0)
    j.add_array("S", texts=["a"], dense=[[1.0]])
    j.add_array("T", texts=["a", "b"], dense=[[1.0], [0.5]])
    rows = j.join_pair("S", "T", n=2)
    assert all(math.isfinite(r["score"]) and r["score"] > 0.0 for r in rows)


def test_empty_arrays():
    j = joiner()
    j.add_array("E", texts=[])
    j.add_array("T", texts=["a"])
    assert j.join_pair("E", "T") == []
    assert j.join_pair("T", "E", n=3) == []


def test_many_sources_and_targets_run_in_parallel():
    # Each source's twin (same text, same unit vector) leads every channel.
    texts = [f"name{i} group{i % 7}" for i in range(300)]
    dense = [[math.cos(i / 100), math.sin(i / 100)] for i in range(300)]
    j = joiner()
    j.add_array("A", texts=texts, dense=dense)
    j.add_array("B", texts=list(reversed(texts)), dense=list(reversed(dense)))
    rows = j.join_pair("A", "B", n=2)
    assert len(rows) == 600
    assert [r["src_idx"] for r in rows] == [i // 2 for i in range(600)]
    assert all(r["tgt_idx"] == 299 - r["src_idx"] for r in rows[::2])


def test_sources_without_a_vector_among_the_batched_ones_score_as_joined_alone():
    # The pool's pieces batch several sources' dense products (enough
    # sources for that on any number of threads); a source without a vector
    # before one with a vector in a batch must not move the other's dots.
    rng = random.Random(4)
    tgt = [[rng.uniform(-1, 1) for _ in range(3)] for _ in range(5)]
    src = [None if i % 3 == 0 else [rng.uniform(-1, 1) for _ in range(3)] for i in range(300)]

    def join(sources):
        j = joiner(text_weight=0.0, sparse_weight=0.0)
        j.add_array("S", dense=sources)
        j.add_array("T", dense=tgt)
        return pairs(j.join_pair("S", "T", n=3))

    rows = join(src)
    assert rows == [(i, t, score) for i, v in enumerate(src) for _, t, score in join([v])]


# ---- Ctrl-C while the target's indexes are built ----

def _texts(n):
    words = [f"w{i}" for i in range(100_000)]
    starts = [i * 7919 % 99_975 for i in range(n)]
    return {"texts": [" ".join(words[k:k + 25]) for k in starts]}


def _sparse(n):
    rng = random.Random(3)
    vectors = [{rng.randrange(1 << 20): 1.0 for _ in range(40)} for _ in range(1000)]
    return {"sparse": [vectors[i * 7 % 1000] for i in range(n)]}


@pytest.mark.parametrize("make", [_texts, _sparse], ids=["text index", "sparse index"])
def test_handlers_run_while_the_target_is_indexed(make):
    """A handler that raises at its third run during the call stops it: the
    call runs handlers while it indexes the target (millions of term and
    target pairs), not only while it joins. One source element gives the
    join a single check, so a call that checked there alone would run the
    handler once, perhaps once more just after it returned, and end
    normally."""
    j = joiner()
    arrays = make(200_000)
    j.add_array("src", **{k: v[:1] for k, v in arrays.items()})
    j.add_array("tgt", **arrays)
    before = j.join_pair("src", "tgt", n=3)
    runs, in_call = [], False

    def handler(signum, frame):
        if in_call:
            runs.append(signum)
            if len(runs) == 3:
                raise KeyboardInterrupt
        signal.setitimer(signal.ITIMER_REAL, 0.002)

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        in_call = True
        with pytest.raises(KeyboardInterrupt):
            j.join_pair("src", "tgt", n=3)
    finally:
        in_call = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert j.num_arrays == 2
    assert j.join_pair("src", "tgt", n=3) == before


# ---- borrows and callers that change their input ----

class Weight:
    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


def test_reentrant_calls_are_refused():
    j = joiner()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        j.add_array("a", sparse=[{1: Weight(lambda: j.num_arrays)}])
    with pytest.raises(RuntimeError, match="Already borrowed"):
        j.add_array("a", dense=[[Weight(lambda: j.add_array("b", texts=["x"]))]])
    assert j.num_arrays == 0


def test_inputs_mutated_during_conversion():
    vec = [1.0, 2.0]
    vec.insert(0, Weight(lambda: vec.clear()))
    d = {}
    d[1] = Weight(lambda: d.clear())
    d[2] = 3.0
    outer = [vec]
    j = joiner(text_weight=0.0, sparse_weight=1.0, dense_weight=1.0)
    j.add_array("a", sparse=[d], dense=outer)
    j.add_array("b", sparse=[{2: 1.0}], dense=[[1.0, 1.0, 1.0]])
    (row,) = j.join_pair("a", "b")
    # The values as they were when the conversion copied the containers.
    assert row["sparse_score"] == 3.0 and row["dense_score"] == 4.0


# ---- the whole join against a plain re-statement, on short lists ----
#
# Short lists (at most 20 targets) have a defined order for every tie, so the
# rows must match exactly. Weights and vector entries are multiples of 1/8,
# so that f32 sums computed here in doubles round like the module's.

def _tokens(text):
    # Letters and digits of any script (the texts here hold no marks).
    return [t.lower() for t in re.findall(r"[^\W_]+", text)]


def _cdiv(a, b):
    """Division as in C: a zero divisor gives an infinity or NaN."""
    if b != 0 or math.isnan(b):
        return a / b
    if a == 0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _clog(x):
    """The C library's log: NaN below zero, -inf at zero."""
    if math.isnan(x) or x < 0:
        return math.nan
    return -math.inf if x == 0 else math.log(x)


def _indel_similarity(a, b):
    if not a and not b:
        return 1.0
    row = [0] * (len(b) + 1)
    for ca in a:
        prev = 0
        for j, cb in enumerate(b):
            cur = row[j + 1]
            row[j + 1] = prev + 1 if ca == cb else max(row[j + 1], row[j])
            prev = cur
    d = len(a) + len(b) - 2 * row[len(b)]
    return 1.0 - d / (len(a) + len(b))


def _index(texts, variant, k1, b):
    n = float(len(texts))
    toks = [_tokens(t) if t is not None else [] for t in texts]
    total = sum(len(t) for t in toks)
    if total == 0:
        return {}
    avgdl = total / n
    counts = {}
    for d, tk in enumerate(toks):
        for t in tk:
            counts.setdefault(t, {}).setdefault(d, 0)
            counts[t][d] += 1
    norm = lambda d: ((len(toks[d]) * b) / avgdl) + (1.0 - b)
    gain = 1.0 if abs(k1 - 1.0) < 2.220446049250313e-16 else _cdiv(k1, k1 - 1.0) * _clog(k1)
    index = {}
    for t, per_doc in counts.items():
        df = float(len(per_doc))
        idf = f32(math.log(((n - df) + 0.5) / (df + 0.5) + 1.0))
        kt = 0.0
        if variant == "BM25T":
            mean = sum(_clog(_cdiv(tf, norm(d)) + 1.0) for d, tf in per_doc.items()) / df
            kt = (gain - mean) ** 2
        postings = []
        for d, tf in sorted(per_doc.items()):
            tf, ld = float(tf), norm(d)
            c = _cdiv(tf, ld)
            if variant == "BM25L":
                w = _cdiv((c + 0.5) * (k1 + 1.0), (c + k1) + 0.5)
            elif variant == "BM25Plus":
                w = _cdiv(tf * (k1 + 1.0), tf + k1 * ld) + 1.0
            elif variant == "BM25T":
                w = _cdiv((kt + 1.0) * c, c + kt)
            else:
                w = _cdiv(tf * (k1 + 1.0), tf + k1 * ld)
            postings.append((d, f32(w)))
        index[t] = (idf, postings)
    return index


def _ranked(pairs_):
    """Up to 20 pairs by insertion: a pair moves ahead only past strictly lower
    scores, so a NaN never moves and nothing passes it. Longer lists have no
    defined order for ties (the cases keep their scores distinct)."""
    out = list(pairs_)
    if len(out) > 20:
        return sorted(out, key=lambda p: -p[1])
    for i in range(1, len(out)):
        j = i
        while j > 0 and out[j - 1][1] < out[j][1]:
            out[j - 1], out[j] = out[j], out[j - 1]
            j -= 1
    return out


def _reference_join(cfg, src, tgt, n, cutoff):
    (tw, sw, dw, k1, b, variant, rrf_k, cands) = cfg
    rows = []
    index = None
    if (tw > 0 or sw > 0) and any(e[0] is not None for e in src) and any(e[0] is not None for e in tgt):
        index = _index([e[0] for e in tgt], variant, k1, b)
    term = lambda r: 1.0 / (rrf_k + r)
    for p, (text, sparse, dense) in enumerate(src):
        N = len(tgt)
        rrf = [[0.0] * N for _ in range(3)]
        raw = [[0.0] * N for _ in range(3)]
        touched = []
        mark = lambda t: touched.append(t) if t not in touched else None
        active = [False] * 3

        def bm25_hits():
            values, order = {}, []
            for tok in _tokens(text):
                if tok not in index:
                    continue
                idf, postings = index[tok]
                for d, w in postings:
                    if d not in values:
                        values[d] = 0.0
                        order.append(d)
                    values[d] = f32(values[d] + f32(idf * w))
            return [(d, values[d]) for d in order]

        if tw > 0 and index is not None and text is not None:
            active[0] = True
            hits = _ranked(bm25_hits())
            fuzzy = []
            for t, _ in hits[:cands]:
                s = _indel_similarity(text, tgt[t][0]) if tgt[t][0] is not None else 0.0
                raw[0][t] = s
                fuzzy.append((t, s))
            for r, (t, _) in enumerate(hits, 1):
                rrf[0][t] += term(r)
                mark(t)
            for r, (t, _) in enumerate(_ranked(fuzzy), 1):
                rrf[0][t] += term(r)
        if sw > 0:
            lst = None
            if sparse is not None:
                lst = []
                for t, e in enumerate(tgt):
                    if e[1] is None or not sparse or not e[1]:
                        continue
                    dot, hit = 0.0, False
                    for k in sorted(sparse):
                        if k in e[1]:
                            dot = f32(dot + f32(f32(sparse[k]) * f32(e[1][k])))
                    if dot > 0.0:
                        raw[1][t] = dot
                        mark(t)
                        lst.append((t, dot))
            elif index is not None and text is not None:
                lst = []
                for t, v in bm25_hits():
                    raw[1][t] = v
                    mark(t)
                    lst.append((t, v))
            if lst is not None:
                active[1] = True
                for r, (t, _) in enumerate(_ranked(lst), 1):
                    rrf[1][t] += term(r)
        if dw > 0 and dense is not None:
            active[2] = True
            lst = []
            for t, e in enumerate(tgt):
                if e[2] is None:
                    continue
                dot = -0.0
                for x, y in zip(dense, e[2]):
                    dot = f32(dot + f32(f32(x) * f32(y)))
                raw[2][t] = dot
                mark(t)
                lst.append((t, dot))
            for r, (t, _) in enumerate(_ranked(lst), 1):
                rrf[2][t] += term(r)
        weights = [tw, sw, dw]
        c = sum(active)
        wsum = 0.0
        for ch in range(3):
            if active[ch]:
                wsum += weights[ch]
        div = wsum if wsum > 1e-10 else 1e-10
        result = []
        for t in touched:
            if c == 1:
                score = raw[active.index(True)][t]
            else:
                acc = 0.0
                for ch in range(3):
                    if active[ch]:
                        acc += rrf[ch][t] * weights[ch]
                score = acc / div
            if cutoff is not None and not score >= cutoff:
                continue
            result.append((t, score))
        result = _ranked(result)[:n]
        if (cutoff is None or cutoff <= 0.0) and len(result) < n:
            for t in range(N):
                if len(result) >= n:
                    break
                if t not in touched:
                    result.append((t, 0.0))
        for t, score in result:
            rows.append({"src_array": "S", "src_idx": p, "src_text": text, "tgt_array": "T", "tgt_idx": t,
                         "tgt_text": tgt[t][0], "score": score,
                         "text_score": raw[0][t] if active[0] else None,
                         "sparse_score": raw[1][t] if active[1] else None,
                         "dense_score": raw[2][t] if active[2] else None})
    return rows


def _module_join(cfg, src, tgt, n, cutoff):
    j = m.MultiJoiner(*cfg)
    for name, arr in (("S", src), ("T", tgt)):
        j.add_array(name, texts=[e[0] for e in arr], sparse=[e[1] for e in arr], dense=[e[2] for e in arr])
    return j.join_pair("S", "T", n=n, score_cutoff=cutoff)


def _random_array(rng, size, dim, words=("ab", "ba", "abc", "cab", "b", "zz", "Ab", "q1"), odds=(0.85, 0.6, 0.7),
                  sparse_ids=8, sparse_items=4, sparse_value=lambda rng: rng.randrange(-4, 12) / 8,
                  dense_value=lambda rng: rng.randrange(-8, 9) / 8, dense_lengths=None):
    out = []
    for _ in range(size):
        text = None
        if rng.random() < odds[0]:
            text = rng.choice([" ", "-", ", "]).join(rng.choice(words) for _ in range(rng.randrange(4)))
        sparse = None
        if rng.random() < odds[1]:
            sparse = {rng.randrange(sparse_ids): sparse_value(rng) for _ in range(rng.randrange(sparse_items))}
        dense = None
        if rng.random() < odds[2]:
            lengths = dense_lengths or [dim, dim, dim, 0, dim + 1, 1]
            dense = [dense_value(rng) for _ in range(rng.choice(lengths))]
        out.append((text, sparse, dense))
    return out


@pytest.mark.parametrize("seed", range(40))
def test_join_matches_plain_restatement(seed):
    rng = random.Random(seed)
    cfg = (rng.choice([0.0, 0.5, 1.0, 2.0]), rng.choice([0.0, 1.0, 0.25]), rng.choice([0.0, 1.0, 3.0]),
           rng.choice([1.5, 1.0, 0.9]), rng.choice([0.75, 0.0, 1.0]),
           rng.choice(["BM25Okapi", "BM25L", "BM25Plus", "BM25T", "x"]), rng.choice([60, 0, 1]),
           rng.choice([100, 0, 1, 2]))
    dim = rng.randrange(1, 5)
    src = _random_array(rng, rng.randrange(6), dim)
    tgt = _random_array(rng, rng.randrange(12), dim)
    n = rng.choice([0, 1, 3, 30])
    cutoff = rng.choice([None, 0.0, 0.02, -1.0, 0.5])
    got = _module_join(cfg, src, tgt, n, cutoff)
    want = _reference_join(cfg, src, tgt, n, cutoff)
    assert got == want
    for g, w in zip(got, want):
        for key in ["score", "text_score", "sparse_score", "dense_score"]:
            if g[key] is not None:
                assert math.copysign(1.0, g[key]) == math.copysign(1.0, w[key])


def _same_rows(got, want):
    """Rows equal field by field, NaN equal to NaN and zeros by their sign."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.keys() == w.keys()
        for key in g:
            a, b = g[key], w[key]
            if isinstance(a, float) and isinstance(b, float):
                assert (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b)), \
                    (key, g, w)
            else:
                assert a == b, (key, g, w)


WORDS_INTL = ["caf\u00e9", "\u00c4rger", "stra\u00dfe", "\u03b4\u03ad\u03bb\u03c4\u03b1", "\u65e5\u672c", "ab", "Ab", "q1"]


@pytest.mark.parametrize("seed", range(30))
def test_join_odd_settings_and_values_match_plain_restatement(seed):
    """k1 <= 0 and b outside [0, 1]; NaN and infinite vector entries; non-ASCII
    texts; 12 to 20 targets, so that every list keeps a defined order, NaN
    scores included."""
    rng = random.Random(f"odd/{seed}")
    cfg = (rng.choice([0.5, 1.0, 2.0]), rng.choice([0.0, 1.0, 0.25]), rng.choice([0.0, 1.0, 3.0]),
           rng.choice([0.0, -0.5, -2.0, 1.5]), rng.choice([-0.5, 1.5, 3.0, 0.75]),
           rng.choice(["BM25Okapi", "BM25L", "BM25Plus", "BM25T"]), rng.choice([60, 0, 1]),
           rng.choice([100, 0, 3]))
    dim = rng.randrange(1, 4)
    specials = [math.nan, math.inf, -math.inf, 0.0, -0.0]

    def array(size):
        return _random_array(
            rng, size, dim, WORDS_INTL, (0.9, 0.5, 0.8), 6, 3,
            sparse_value=lambda rng: rng.choice(specials + [0.5, 1.25, -2.0]),
            dense_value=lambda rng: rng.choice(specials) if rng.random() < 0.15 else rng.randrange(-64, 65) / 16,
            dense_lengths=[dim])

    src, tgt = array(rng.randrange(1, 5)), array(rng.randrange(12, 21))
    n = rng.choice([1, 5, 30])
    cutoff = rng.choice([None, 0.0, -1.0, 0.01])
    _same_rows(_module_join(cfg, src, tgt, n, cutoff), _reference_join(cfg, src, tgt, n, cutoff))


@pytest.mark.parametrize("seed", range(12))
def test_join_long_rankings_match_plain_restatement(seed):
    """21 to 40 targets: the BM25, sparse, dense and result lists pass 20 and
    take the general sort. Scores are kept distinct (each target text has its
    own length, vector entries are random), so the order is still defined;
    the fuzzy list stays at most 20 long."""
    rng = random.Random(f"long/{seed}")
    cfg = (1.0, rng.choice([0.0, 0.3]), rng.choice([0.0, 2.0]), rng.choice([1.5, 1.2]), rng.choice([0.75, 1.0]),
           rng.choice(["BM25Okapi", "BM25L", "BM25Plus", "BM25T"]), rng.choice([60, 1]), rng.choice([5, 20]))
    dim = 3
    n_tgt = rng.randrange(21, 41)

    def vector():
        return [rng.uniform(-1, 1) for _ in range(dim)]

    def sparse():
        return {k: rng.uniform(0.1, 1) for k in rng.sample(range(6), rng.randrange(1, 4))}

    # Each target holds the source's one shared term once, among fillers of
    # its own count: BM25 values fall with the length, all distinct.
    fillers = WORDS_INTL[:5]
    tgt = []
    for t in range(n_tgt):
        words = ["ab"] + [rng.choice(fillers) for _ in range(t)]
        rng.shuffle(words)
        tgt.append((" ".join(words), sparse(), vector()))
    src = [(rng.choice(["Ab q1", "q1 ab", "AB"]), sparse(), vector()) for _ in range(3)]
    tgt = [(text, sp, [f32(x) for x in d]) for text, sp, d in tgt]
    tgt = [(text, {k: f32(v) for k, v in sp.items()}, d) for text, sp, d in tgt]
    src = [(text, {k: f32(v) for k, v in sp.items()}, [f32(x) for x in d]) for text, sp, d in src]
    n = rng.choice([25, 50])
    _same_rows(_module_join(cfg, src, tgt, n, None), _reference_join(cfg, src, tgt, n, None))
