"""Ctrl-C in long calls: a signal that arrives while a long call runs ends it
with the exception its handler raises, and leaves every object as it was.

Each case starts a workload that runs for seconds and delivers SIGINT from an
interval timer a few milliseconds in (the timer's handler raises SIGINT, whose
default handler raises KeyboardInterrupt); the call must end with
KeyboardInterrupt long before it could have finished, so the whole file runs
in a few seconds. Afterwards the object answers as it did before.
"""
import json
import random
import signal
import string
import subprocess
import sys
import textwrap

import pytest

import _sorvane as sv
from support import SIGINT_RAISES, handler_child, handling, locals_alive_after

DELAY = 0.01


class FromHandler(Exception):
    pass


def interrupt(call, handler=None, on_sigint=signal.default_int_handler):
    """Runs call() with SIGINT raised DELAY seconds in, `on_sigint` handling
    it; returns what it raised."""

    def alarm(*_):
        if handler is not None:
            handler()
        signal.raise_signal(signal.SIGINT)

    with handling({signal.SIGINT: on_sigint, signal.SIGALRM: alarm}):
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        try:
            call()
        except BaseException as e:  # noqa: B036 - the point is which one arrives
            return e
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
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
    # A query beyond ASCII: a run whose scoring looks short (its items
    # borrowed, the lock kept) but is long; a tuple; a generator.
    ("extract beyond ASCII, long texts", lambda w: ([" ".join(w[i * 2000:(i + 1) * 2000]) for i in range(20)] * 1000,),
     lambda c: sv.extract("abcdéfgh", c, "partial_ratio", None)),
    ("extract_one beyond ASCII, tuple", lambda w: (tuple(w),), lambda c: sv.extract_one("abcdéfgh", c, "wratio", None)),
    ("extract_iter beyond ASCII, generator", lambda w: (w,),
     lambda c: sv.extract_iter("abcdéfgh", (x for x in c), "wratio", None)),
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


# A call of hours (a thousand pairs of 5,000 letters in 100,000, scored on
# the pool while the caller waits for their rows) and a signal well after
# its start: the caller keeps checking for signals at every interval, not
# only in the first ones. Run in a child, so that a call that missed the
# signal ends with the child's timeout instead of running on.
LATE_SIGNAL = textwrap.dedent("""
    import random, signal, string, _sorvane as sv
    rnd = random.Random(16)
    q, c = ["".join(rnd.choice(string.ascii_lowercase) for _ in range(n)) for n in (5_000, 100_000)]
    signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        sv.cdist([q, q], [c] * 500, "partial_ratio", None)
    except KeyboardInterrupt:
        print("stopped")
""")


def test_a_signal_long_after_the_start_stops_the_call():
    p = subprocess.run([sys.executable, "-c", SIGINT_RAISES + LATE_SIGNAL], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout) == (0, "stopped\n"), p.stderr[-2000:]


def test_handler_exception_passes_through(many_words):
    def handler():
        raise FromHandler("raised by the handler")

    q, c = many_words[:2000], many_words[:50_000]
    e = interrupt(lambda: sv.cdist(q, c, "wratio", None), handler)
    assert isinstance(e, FromHandler) and str(e) == "raised by the handler"


def test_handler_that_does_not_raise_lets_the_call_finish():
    calls = []
    # The alarm raises SIGINT, whose handler only counts: the call runs on.
    q, c = words(50, 2), words(4000, 3)
    expected = sv.cdist(q, c, "ratio", None)
    assert interrupt(lambda: sv.cdist(q, c, "ratio", None), on_sigint=lambda *_: calls.append(1)) is None or calls
    assert sv.cdist(q, c, "ratio", None) == expected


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


# ---- handlers that change what the call reads --------------------------------
#
# extract reads a list's or a dict's choices in place. A handler run at one
# of its checks that empties the choices, or sleeps while another thread
# does, freed choices in use (a crash) or cut the answer short.
# handler_child.py makes such calls in a child process: each must answer for
# the choices as they were when it began. Short texts on the pool are read
# in place by the pool while the calling thread keeps the lock, on one
# thread by the calling thread alone; a few long texts are read by the
# calling thread, a check falling inside one pair; a dict's values and a
# short list take scans of their own. Short runs and then runs headed by a
# very long text are read in place by the pool until it has scored the
# short runs, the rest with references. Many short texts under PyPy are packed
# by PyPy a slice at a time.

HANDLER_CASES = [
    ("short texts", "list", "clear", None),
    ("short texts", "list", "sleep", None),
    ("short texts", "list", "clear", 1),
    ("long texts", "list", "clear", None),
    ("long texts", "list", "sleep", None),
    ("long texts", "list", "clear", 1),
    ("long texts", "dict", "clear", None),
    ("long texts", "dict", "sleep", None),
    ("long texts", "dict", "periodic", 1),
    ("long texts", "short list", "clear", None),
    ("long texts", "short list", "sleep", None),
    ("scored in part", "list", "clear", None),
    ("scored in part", "list", "sleep", None),
    ("many texts", "list", "periodic", None),
]


@pytest.mark.parametrize("case, container, mode, threads", HANDLER_CASES,
                         ids=[f"{c}-{k}-{m}" + ("-one thread" if t else "") for c, k, m, t in HANDLER_CASES])
def test_handler_changing_the_choices(case, container, mode, threads):
    assert handler_child(case, container, mode, threads) == "ok"


@pytest.fixture(scope="module")
def long_and_short():
    # A long text (a pair of some 20 ms with the query) at the head of each
    # run of 256, short ones between: whichever thread scores a run meets a
    # check inside its long pair.
    rnd = random.Random(19)
    long = ["".join(rnd.choice("abcdefghij") for _ in range(12288)) for _ in range(8)]
    texts = [long[i // 256] if i % 256 == 0 else "".join(rnd.choice("abcdefghij") for _ in range(50))
             for i in range(2048)]
    return texts, long[1][100:356]


# Lists of up to 31 choices and dicts are scanned on the calling thread; a
# list of 40 is searched there too, and one of 2,048 on the pool, all read
# in place, the call's first check falling inside a long pair: the calling
# thread's reads take references there, and the pool's in-place search ends
# and goes on with references. Each answers as a tuple of the same choices
# does, and gives back every reference it took.
@pytest.mark.parametrize("container, count", [("list", 2048), ("list", 40), ("list", 20), ("dict", 300)])
def test_choices_read_in_place_past_the_first_check(long_and_short, container, count):
    texts, query = long_and_short
    texts = texts[:count]
    choices = dict(enumerate(texts)) if container == "dict" else list(texts)
    counts = [sys.getrefcount(t) for t in texts] if hasattr(sys, "getrefcount") else None
    for limit in (None, 1):
        expected = sv.extract(query, tuple(texts), "partial_ratio", None, limit=limit)
        assert sv.extract(query, choices, "partial_ratio", None, limit=limit) == expected
    del expected
    if counts is not None:
        assert [sys.getrefcount(t) for t in texts] == counts


# The pool's in-place pass over a list ends inside two very long pairs (a
# tenth of a second or more each) after it has scored the short runs before
# them: those runs are not read again, so the call holds the choices of
# their entries (every entry without a limit, the best of each run with
# limit 1) beside those of the runs left. Each answer is a tuple's, and
# every reference taken is given back.
def test_list_scored_in_part_in_place(long_and_short):
    texts, _ = long_and_short
    rnd = random.Random(23)
    shorts = [t for t in texts if len(t) < 100][:256]
    longs = ["".join(rnd.choice("abcdefghij") for _ in range(65536)) for _ in range(2)]
    texts = shorts * 32 + [longs[i // 256] if i % 256 == 0 else shorts[i % 256] for i in range(2 * 256)]
    query = longs[1][100:356]
    choices = list(texts)
    counts = [sys.getrefcount(t) for t in shorts + longs] if hasattr(sys, "getrefcount") else None
    expected = sv.extract(query, tuple(texts), "partial_ratio", None, limit=None)
    assert expected[0][0] is longs[1] and expected[1][1] < 100
    assert sv.extract(query, choices, "partial_ratio", None, limit=None) == expected
    assert sv.extract(query, choices, "partial_ratio", None, limit=1) == expected[:1]
    del expected
    if counts is not None:
        assert [sys.getrefcount(t) for t in shorts + longs] == counts


# A handler that calls a method of the object in use meets the object's
# borrow: a reading method may share it with a reading call, and anything
# else gets RuntimeError, which ends the call as the handler's exception and
# leaves the object as it was.
def _tree_dedupe():
    tree = sv.BKTree()
    tree.dedupe(words(300, 6, 6, 14), 2)
    long = words(60_000, 8, 6, 14)
    return tree, lambda: tree.dedupe(long, 2), tree.all_values


def _metadata(corpus):
    index = sv.HybridSearchIndex(corpus[:50_000])
    index.set_metadata_json([json.dumps({"i": i % 7}) for i in range(50_000)])
    other = [json.dumps({"i": 3, "text": d}) for d in corpus[:50_000]]
    flt = json.dumps(["comparison", "i", "=", 3])
    return index, lambda: index.set_metadata_json(other), lambda: index.evaluate_filter_mask(flt)


def _join():
    j = sv.MultiJoiner()
    j.add_array("a", texts=docs(20_000, 10))
    j.add_array("b", texts=docs(20_000, 11))
    return j, j.join, lambda: j.num_arrays


@pytest.mark.parametrize("make, reentry, message", [
    (lambda c: _tree_dedupe(), lambda tree: tree.insert("another"), "Already borrowed"),
    (lambda c: _tree_dedupe(), lambda tree: tree.all_values(), "Already mutably borrowed"),
    (_metadata, lambda index: index.search("fox"), "Already mutably borrowed"),
    (_metadata, lambda index: index.set_metadata_json(["{}"] * 50_000), "Already borrowed"),
    (lambda c: _join(), lambda j: j.add_array("c", texts=["x"]), "Already borrowed"),
], ids=["dedupe-insert", "dedupe-all_values", "set_metadata_json-search", "set_metadata_json-itself",
        "join-add_array"])
def test_handler_calling_the_object_in_use(corpus, make, reentry, message):
    obj, call, state = make(corpus)
    before = state()
    e = interrupt(call, lambda: reentry(obj))
    assert isinstance(e, RuntimeError) and str(e) == message, repr(e)
    assert state() == before


def test_handler_reading_the_object_in_use(corpus):
    index = sv.BM25Index(corpus)
    expected = index.get_top_n(corpus[7], 5)
    seen = []
    queries = [corpus[i] for i in range(300)]
    assert isinstance(interrupt(lambda: index.get_batch_scores(queries),
                                lambda: seen.append(index.get_top_n(corpus[7], 5))), KeyboardInterrupt)
    assert seen == [expected]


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
    stopped_by = []
    assert locals_alive_after(lambda: stopped_by.append(type(interrupt(lambda: call(*inputs)))), 3) == 0
    assert stopped_by == [KeyboardInterrupt] * 3
