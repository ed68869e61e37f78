"""Ctrl-C in long calls: a signal that arrives while a long call runs ends it
with the exception its handler raises, and leaves every object as it was.

Each case starts a workload that runs for seconds and delivers SIGINT from an
interval timer a few milliseconds in (the timer's handler raises SIGINT, whose
default handler raises KeyboardInterrupt); the call must end with
KeyboardInterrupt long before it could have finished, so the whole file runs
in a few seconds. Afterwards the object answers as it did before.
"""
import gc
import json
import signal
import string
import random
import weakref

import pytest

import _sorvane as sv

DELAY = 0.01


class FromHandler(Exception):
    pass


def interrupt(call, handler=None):
    """Runs call() with SIGINT raised DELAY seconds in; returns what it raised."""

    def alarm(*_):
        if handler is not None:
            handler()
        signal.raise_signal(signal.SIGINT)

    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    try:
        call()
    except BaseException as e:  # noqa: B036 - the point is which one arrives
        return e
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    return None


def assert_interrupted(call):
    e = interrupt(call)
    assert isinstance(e, KeyboardInterrupt), f"expected KeyboardInterrupt, got {e!r}"


def words(n, seed, lo=4, hi=12):
    rnd = random.Random(seed)
    return ["".join(rnd.choice(string.ascii_lowercase) for _ in range(rnd.randint(lo, hi))) for _ in range(n)]


def docs(n, seed):
    vocab = words(2000, seed)
    rnd = random.Random(seed + 1)
    return [" ".join(rnd.choice(vocab) for _ in range(10)) for _ in range(n)]


@pytest.fixture(scope="module")
def many_words():
    # 2,000 distinct words repeated: long lists without the cost of making them.
    return words(2000, 1) * 1000


# ---- batch scoring ---------------------------------------------------------

# (name, inputs made from the word list, the call); inputs are made before
# the timer starts, so that the signal meets the call itself.
BATCH_CASES = [
    ("cdist", lambda w: (w[:2000], w[:50_000]), lambda q, c: sv.cdist(q, c, "wratio", None)),
    ("cdist processor", lambda w: (w[:2000], w[:50_000]),
     lambda q, c: sv.cdist(q, c, "ratio", None, processor=lambda s: s)),
    ("extract_iter list (pool)", lambda w: (w,), lambda c: sv.extract_iter("abcdefgh", c, "partial_ratio", None)),
    # Under PyPy a fresh list of texts is read by PyPy itself a slice at a
    # time, then scored on the pool.
    ("extract fresh list of long texts",
     lambda w: (" ".join(w[5:25])[::-1], [" ".join(w[i:i + 50]) for i in range(40_000)]),
     lambda q, c: sv.extract(q, c, "partial_ratio", None)),
    ("extract tuple (calling thread)", lambda w: (tuple(w),),
     lambda c: sv.extract("abcdefgh", c, "wratio", None, limit=10)),
    ("extract_one dict", lambda w: (dict(enumerate(w)),), lambda c: sv.extract_one("abcdefgh", c, "wratio", None)),
    ("extract general road", lambda w: (w,), lambda c: sv.extract("abcdéfgh", c, "wratio", None)),
    ("extract Python processor", lambda w: (w,),
     lambda c: sv.extract("abcdefgh", c, "wratio", None, processor=lambda s: s)),
    ("extract scorer object", lambda w: (w,), lambda c: sv.extract("abcdefgh", c, "custom", lambda a, b, **k: 1.0)),
]


@pytest.mark.parametrize("name,make,call", BATCH_CASES, ids=[c[0] for c in BATCH_CASES])
def test_batch_calls_stop(many_words, name, make, call):
    probe = sv.extract("abcdefgh", many_words[:50], "ratio", None)
    inputs = make(many_words)
    assert_interrupted(lambda: call(*inputs))
    assert sv.extract("abcdefgh", many_words[:50], "ratio", None) == probe


def test_handler_exception_passes_through(many_words):
    def handler():
        raise FromHandler("raised by the handler")

    q, c = many_words[:2000], many_words[:50_000]
    e = interrupt(lambda: sv.cdist(q, c, "wratio", None), handler)
    assert isinstance(e, FromHandler) and str(e) == "raised by the handler"


def test_handler_that_does_not_raise_lets_the_call_finish():
    calls = []
    old = signal.signal(signal.SIGINT, lambda *_: calls.append(1))
    try:
        # The alarm raises SIGINT, whose handler only counts: the call runs on.
        q, c = words(50, 2), words(4000, 3)
        expected = sv.cdist(q, c, "ratio", None)
        assert interrupt(lambda: sv.cdist(q, c, "ratio", None)) is None or calls
        assert sv.cdist(q, c, "ratio", None) == expected
    finally:
        signal.signal(signal.SIGINT, old)


def weighted_levenshtein(a, b):
    return sv.levenshtein_distance(a, b, weights=(1, 2, 2))


# The Damerau-Levenshtein table of two unlike texts of n letters takes
# about n * n bytes and seconds at 10,000; 100,000 would not fit. The
# bit-parallel distances take seconds at 300,000, other Levenshtein costs
# (a table row by row) at 30,000, Jaro's windows at 1,000,000.
@pytest.mark.parametrize("fn, n", [(sv.levenshtein_editops, 100_000), (sv.indel_opcodes, 100_000),
                                   (sv.gotoh_distance, 100_000), (sv.damerau_levenshtein_distance, 10_000),
                                   (sv.damerau_levenshtein_normalized_similarity, 10_000),
                                   (sv.levenshtein_distance, 300_000), (weighted_levenshtein, 30_000),
                                   (sv.indel_distance, 300_000), (sv.lcs_seq_normalized_similarity, 300_000),
                                   (sv.osa_distance, 300_000), (sv.jaro_winkler_similarity, 1_000_000)])
def test_long_texts_stop(fn, n):
    a, b = words(1, 12, n, n)[0], words(1, 13, n, n)[0]
    probe = fn("kitten", "sitting")
    assert_interrupted(lambda: fn(a, b))
    assert fn("kitten", "sitting") == probe


def partial_alignment_score(a, b):
    return sv.fuzz_partial_ratio_alignment(a, b).score


# The partial scorers slide a window of the shorter text along the longer one:
# minutes for 5,000 letters in 100,000. The plain ratio takes seconds at
# 300,000. Bytes and lists take roads of their own.
@pytest.mark.parametrize("fn, short, long, kind", [
    (sv.fuzz_partial_ratio, 5_000, 100_000, str),
    (sv.fuzz_partial_ratio, 5_000, 100_000, bytes),
    (partial_alignment_score, 5_000, 100_000, str),
    (sv.fuzz_partial_token_sort_ratio, 5_000, 100_000, str),
    (sv.fuzz_wratio, 5_000, 100_000, str),
    (sv.fuzz_ratio, 300_000, 300_000, str),
    (sv.fuzz_ratio, 300_000, 300_000, list),
])
def test_long_texts_stop_scorers(fn, short, long, kind):
    a, b = words(1, 14, short, short)[0], words(1, 15, long, long)[0]
    a, b = (a.encode(), b.encode()) if kind is bytes else (kind(a), kind(b))
    probe = fn("kitten", "sitting")
    assert_interrupted(lambda: fn(a, b))
    assert fn("kitten", "sitting") == probe


# The batch functions score such a pair on the pool or on the calling thread.
@pytest.mark.parametrize("name, call", [
    ("cdist", lambda q, c: sv.cdist([q], [c], "partial_ratio", None)),
    ("extract list", lambda q, c: sv.extract(q, [c], "partial_ratio", None)),
    ("extract tuple", lambda q, c: sv.extract(q, (c, c), "wratio", None)),
    ("extract_one dict", lambda q, c: sv.extract_one(q, {"k": c}, "partial_token_sort_ratio", None)),
], ids=lambda x: x if isinstance(x, str) else "")
def test_long_pairs_in_batches_stop(name, call):
    q, c = words(1, 16, 5_000, 5_000)[0], words(1, 17, 100_000, 100_000)[0]
    assert_interrupted(lambda: call(q, c))
    assert sv.extract("kitten", ["sitting"], "ratio", None) == [("sitting", pytest.approx(61.53846153846154), 0)]


def test_cosine_matrix_stops():
    rnd = random.Random(4)
    row = [rnd.random() for _ in range(128)]
    a, b = [row] * 2000, [row] * 20000
    assert_interrupted(lambda: sv.cosine_similarity_matrix(a, b))
    flat, nq, nc = sv.cosine_similarity_matrix(a[:2], b[:3])
    assert (nq, nc) == (2, 3) and len(flat) == 6


# ---- retrieval -------------------------------------------------------------


@pytest.fixture(scope="module")
def corpus():
    return docs(2000, 5) * 100  # 200,000 documents


def test_bm25_batch_scores_stop(corpus):
    index = sv.BM25Index(corpus)
    before = index.get_top_n(corpus[7], 5)
    queries = [corpus[i] for i in range(300)]
    assert_interrupted(lambda: index.get_batch_scores(queries))
    assert index.get_top_n(corpus[7], 5) == before


@pytest.mark.parametrize("cls", [sv.BM25Index, sv.BM25L, sv.BM25Plus, sv.BM25T, sv.HybridSearchIndex])
def test_index_builds_stop(corpus, cls):
    made = []
    texts = corpus * 5
    assert_interrupted(lambda: made.append(cls(texts)))
    assert made == []


def test_set_metadata_json_leaves_the_old_metadata(corpus):
    index = sv.HybridSearchIndex(corpus)
    index.set_metadata_json([json.dumps({"i": i % 7}) for i in range(len(corpus))])
    flt = json.dumps(["comparison", "i", "=", 3])
    mask = index.evaluate_filter_mask(flt)
    other = [json.dumps({"i": 3, "text": d}) for d in corpus]
    assert_interrupted(lambda: index.set_metadata_json(other))
    assert index.evaluate_filter_mask(flt) == mask


# ---- BK-tree and join ------------------------------------------------------


def test_dedupe_leaves_the_tree_as_it_was():
    tree, expected = sv.BKTree(), sv.BKTree()
    for t in (tree, expected):
        t.dedupe(words(300, 6, 6, 14), 2)
    before = tree.all_values()
    probe = words(40, 7, 6, 14)
    long = words(60_000, 8, 6, 14)
    assert_interrupted(lambda: tree.dedupe(long, 2))
    assert tree.all_values() == before
    assert tree.dedupe(probe, 2) == expected.dedupe(probe, 2)
    assert tree.all_values() == expected.all_values()


def test_join_stops_and_keeps_its_arrays():
    j = sv.MultiJoiner()
    small = docs(30, 9)
    j.add_array("a", texts=small)
    j.add_array("b", texts=small[::-1])
    before = j.join()
    big = sv.MultiJoiner()
    big.add_array("a", texts=docs(20_000, 10))
    big.add_array("b", texts=docs(20_000, 11))
    assert_interrupted(big.join)
    assert_interrupted(lambda: big.join_pair("a", "b"))
    assert big.num_arrays == 2
    assert j.join() == before


# ---- what a stopped call leaves alive --------------------------------------


class Local:
    pass


STOPPED_CASES = [
    ("dedupe (the lock held)", lambda w: (w[:60_000],), lambda items: sv.BKTree().dedupe(items, 2)),
    ("cdist (the lock released)", lambda w: (w[:2000], w[:50_000]), lambda q, c: sv.cdist(q, c, "wratio", None)),
]


@pytest.mark.parametrize("name, make, call", STOPPED_CASES, ids=[c[0] for c in STOPPED_CASES])
def test_a_stopped_call_leaves_no_frame_alive(many_words, name, make, call):
    # Under PyPy the handler's exception, taken out through the C API, brought
    # C copies of its traceback's frames, which kept the frame that made the
    # call (and all it held) alive for good: a loop of stopped calls grew by
    # gigabytes.
    inputs = make(many_words)

    def caller():
        local = Local()
        assert isinstance(interrupt(lambda: call(*inputs)), KeyboardInterrupt)
        return weakref.ref(local)

    refs = [caller() for _ in range(3)]
    gc.collect()
    gc.collect()
    assert [r() for r in refs] == [None] * 3
