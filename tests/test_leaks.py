"""Reference and memory leaks of every function and class of the module:
LEAKS holds one row per public name, each a few calls that together take
the main road, the options and the raising paths. A new function or class
adds its row; the first test fails for a name without one."""
import copy
import math
import pickle
import sys

import pytest

import _sorvane as m
from support import signature
from leak_check import HAS_BLOCKS, UNDER_ASAN, Apart, assert_flat

# Inputs of some kilobytes, so that a native copy that is never freed shows
# in resident memory; the second input stays short to keep quadratic
# kernels cheap.
LONG = ("kitten sitting \xe9t\xe9 " * 600)[:12000]
LONG_BYTES = LONG.encode()
SHORT = "sitting kitten"
HASHES = list(range(0, 3000 * 7, 7))


class Boom(Exception):
    pass


class RaisingSeq:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise Boom
        return "a"


def boom(_):
    raise Boom


def metric_calls(f):
    has = signature(f)
    calls = [
        lambda: f(LONG, SHORT),
        lambda: f(LONG_BYTES, SHORT.encode()),
        lambda: f(LONG, None),
        lambda: f(LONG, 5),  # s1 converted, s2 refused
        lambda: f(LONG, RaisingSeq()),
        lambda: f("a", "b", bogus=1),
    ]
    if not f.__name__.startswith("soundex"):
        calls += [lambda: f(HASHES, HASHES[:20]), lambda: f([LONG, 1.5, None], [LONG])]
    if "processor" in has:
        calls += [lambda: f(LONG, SHORT, processor=str.upper), lambda: f(LONG, SHORT, processor=boom)]
    if "score_cutoff" in has:
        calls += [lambda: f(LONG, SHORT, score_cutoff=3), lambda: f(LONG, SHORT, score_cutoff=-1),
                  lambda: f(LONG, SHORT, score_cutoff="x")]
    if "weights=" in has:
        calls += [lambda: f(LONG, SHORT, weights=(1, 2, 3)), lambda: f(LONG, SHORT, weights=(1, 2**64, 1)),
                  lambda: f(LONG, SHORT, weights=[1, 2])]
    if "pad=" in has:
        calls += [lambda: f(LONG, SHORT, pad=False)]
    if "prefix_weight=" in has:
        calls += [lambda: f(LONG, SHORT, prefix_weight=0.2), lambda: f(LONG, SHORT, prefix_weight="x")]
    if "open_penalty=" in has:
        calls += [lambda: f(LONG, SHORT, open_penalty=2.0, extend_penalty=0.25),
                  lambda: f(LONG, SHORT, open_penalty=None)]
    if "n=" in has:
        calls += [lambda: f(LONG, SHORT, n=3), lambda: f(LONG, SHORT, n=-1)]
    return calls


SCRIPT = m.levenshtein_editops(LONG[:400], LONG[:400:-1][:300])


def editop_calls():
    e = m.Editop("insert", 1, 2)
    return [lambda: m.Editop("delete", 3, 4), lambda: repr(e), lambda: hash(e), lambda: e == ("insert", 1, 2),
            lambda: pickle.loads(pickle.dumps(e)), lambda: list(e), lambda: e[5],
            lambda: setattr(e, "src_pos", -1), lambda: m.Editop("x", -1, 0), lambda: m.Editop(5, 0, 0)]


def editops_calls():
    items = list(SCRIPT)
    return [lambda: m.Editops(items, SCRIPT.src_len, SCRIPT.dest_len), lambda: SCRIPT.as_opcodes(),
            lambda: SCRIPT.as_matching_blocks(), lambda: SCRIPT.inverse(), lambda: SCRIPT.copy(),
            lambda: SCRIPT.as_list(), lambda: SCRIPT[10:200:3], lambda: repr(SCRIPT[:50]),
            lambda: pickle.loads(pickle.dumps(SCRIPT)), lambda: SCRIPT == items, lambda: hash(SCRIPT),
            lambda: SCRIPT.copy().remove_subsequence(SCRIPT[5:9]),
            lambda: SCRIPT.remove_subsequence(m.Editops([m.Editop("swap", 0, 0)], 0, 0)),
            lambda: m.Editops(RaisingSeq(), 1, 1), lambda: m.Editops([1, 2], 1, 1),
            lambda: m.Editops([("insert", 0, 0), ("bad", -1)], 0, 1),
            lambda: m.Editops([m.Editop("insert", 5, 0), m.Editop("insert", 0, 0)], 9, 9).as_opcodes()]


def opcodes_calls():
    runs = SCRIPT.as_opcodes()
    items = list(runs)
    return [lambda: m.Opcodes(items, runs.src_len, runs.dest_len), lambda: runs.as_editops(),
            lambda: runs.as_matching_blocks(), lambda: runs.inverse(), lambda: runs.copy(), lambda: runs.as_list(),
            lambda: runs[1:20], lambda: pickle.loads(pickle.dumps(runs)), lambda: runs == items,
            lambda: m.Opcodes(SCRIPT, SCRIPT.src_len, SCRIPT.dest_len),
            lambda: m.Opcodes([m.Opcode("insert", 0, 0, 0, 2**64 - 1)], 0, 2**64 - 1).as_editops(),
            lambda: m.Opcodes([m.Opcode("delete", 5, 0, 0, 0)], 5, 0).as_editops(),
            lambda: m.Opcodes(RaisingSeq(), 1, 1), lambda: m.Opcode("equal", 0, 1, 0, 1),
            lambda: repr(runs[0]), lambda: m.Opcode("equal", -1)]


def record_calls(cls, args, bad):
    r = cls(*args)
    return [lambda: cls(*args), lambda: repr(r), lambda: pickle.loads(pickle.dumps(r)), lambda: r == args,
            lambda: tuple(r) if cls is not m.MatchingBlock else r.a, lambda: cls(*bad), lambda: hash(r)]


def bktree_calls():
    words = [LONG[i:i + 12] for i in range(0, 2400, 7)]
    tree = m.BKTree()
    tree.dedupe(words, 2)

    def fresh():
        t = m.BKTree()
        for w in words[:50]:
            t.insert(w)
        return t.all_values()

    return [fresh, lambda: m.BKTree().dedupe(words, 3), lambda: tree.dedupe(words[:60], 1),
            lambda: tree.all_values(), lambda: pickle.loads(pickle.dumps(tree)),
            lambda: m.BKTree().__setstate__(["a", 5]), lambda: m.BKTree().dedupe(RaisingSeq(), 1),
            lambda: tree.dedupe(words, -1), lambda: tree.insert(5)]


CHOICES = [LONG[i:i + 40] for i in range(0, 4000, 13)]


def batch_calls(name):
    f = getattr(m, name)
    many = "queries" in signature(f)
    q = [SHORT, LONG[:50].encode()] if many else SHORT
    calls = [lambda: f(q, CHOICES, "wratio", None), lambda: f(q, CHOICES, "ratio", None, score_cutoff=50),
             lambda: f(q, CHOICES, "mine", m.fuzz_token_set_ratio, processor=str.lower),
             lambda: f(q, CHOICES, "mine", m.levenshtein_distance),
             lambda: f(q, {i: c for i, c in enumerate(CHOICES)}, "partial_ratio", None),
             lambda: f(q, CHOICES, None, None), lambda: f(q, CHOICES, "mine", boom),
             lambda: f(q, RaisingSeq(), "ratio", None), lambda: f(q, CHOICES, "ratio", None, processor=boom),
             lambda: f(q, [None, 5, SHORT], "ratio", None)]
    if name == "extract":
        calls += [lambda: f(q, CHOICES, "ratio", None, limit=None), lambda: f(q, CHOICES, "ratio", None, limit=-1)]
    if not many:
        # A query beyond ASCII: runs read in place (long enough for the pool),
        # missing items, items scored through Python, and an error among them.
        wide = "kitten \xe9t\xe9"
        calls += [lambda: f(wide, CHOICES * 20, "token_set_ratio", None), lambda: f(wide, iter(CHOICES), "ratio", None),
                  lambda: f(wide, [None, math.nan, "<NA>", b"x", SHORT, ["a", "\xe9"]] * 10, "wratio", None),
                  lambda: f(wide, [SHORT, ("a",), 5, SHORT], "ratio", None)]
    return calls


DOCS = [" ".join(LONG[i:i + 60].split()) for i in range(0, 6000, 11)]


def bm25_calls(cls):
    idx = cls(DOCS)
    calls = [lambda: cls(DOCS[:200]), lambda: cls(DOCS[:50], k1=1.2, b=0.5), lambda: cls(RaisingSeq()),
             lambda: cls([1, 2]), lambda: idx.get_scores("kitten sitting"), lambda: idx.get_top_n("kitten", 5),
             lambda: idx.get_batch_scores(["kitten", "sitting \xe9t\xe9"]), lambda: idx.get_idf_map(),
             lambda: idx.get_document_vector(3), lambda: idx.get_document_vector(10**6),
             lambda: idx.explain("kitten", 2), lambda: idx.get_top_n("kitten", -1), lambda: idx.get_scores(5)]
    for meth in ("get_top_n_fuzzy", "get_top_n_phrase", "get_top_n_rrf"):
        calls.append(lambda meth=meth: getattr(idx, meth)("kitten sittin", 5))
    return calls


def hybrid_calls():
    emb = [[float(i % 5), float(i % 3)] for i in range(len(DOCS))]
    meta = ['{"k": %d, "t": "x%d"}' % (i % 7, i % 3) for i in range(len(DOCS))]
    idx = m.HybridSearchIndex(DOCS, emb)
    idx.set_metadata_json(meta)
    flt = '["comparison", "k", ">=", 3]'
    return [lambda: m.HybridSearchIndex(DOCS[:100], emb[:100]), lambda: m.HybridSearchIndex(DOCS[:10], [[1.0]] * 9),
            lambda: idx.search("kitten", [1.0, 0.5], n=10), lambda: idx.search("kitten", [1.0], n=10),
            lambda: idx.search_filtered("kitten", None, allowed=[True] * len(DOCS)),
            lambda: idx.search_filtered_sorted("kitten", None, filter_json=flt, sort_keys=None),
            lambda: idx.evaluate_filter_mask(flt), lambda: idx.evaluate_filter_mask("[bad"),
            lambda: idx.set_metadata_json(meta), lambda: idx.set_metadata_json(meta[:-1] + ['{"k": ']),
            lambda: pickle.loads(pickle.dumps(idx)), lambda: copy.copy(idx), lambda: copy.deepcopy(idx)]


def joiner_calls():
    texts = CHOICES[:120]
    sparse = [{i % 17: 0.5, (i * 7) % 23: 1.0} for i in range(len(texts))]
    dense = [[float(i % 5), float(i % 3), 1.0] for i in range(len(texts))]
    j = m.MultiJoiner()
    j.add_array("a", texts, sparse, dense)
    j.add_array("b", texts[::-1], sparse[::-1], dense[::-1])
    return [lambda: m.MultiJoiner(text_weight=0.5, bm25_variant="bm25plus").add_array("x", texts[:20]),
            lambda: j.join_pair("a", "b", n=3), lambda: j.join(n=2, score_cutoff=0.001),
            lambda: j.join_pair("a", "nope"), lambda: m.MultiJoiner(rrf_k=-1),
            lambda: m.MultiJoiner().add_array("x", RaisingSeq()),
            lambda: m.MultiJoiner().add_array("x", texts[:5], [{1: 1.0}] * 4),
            lambda: m.MultiJoiner().add_array("x", dense=[[1.0], [RaisingSeq()]]),
            lambda: m.MultiJoiner().add_array("x", sparse=[{-1: 1.0}])]


LEAKS = {
    "Editop": editop_calls,
    "Editops": editops_calls,
    "Opcode": opcodes_calls,
    "Opcodes": opcodes_calls,
    "MatchingBlock": lambda: record_calls(m.MatchingBlock, (1, 2, 3), (1, 2, -3)),
    "ScoreAlignment": lambda: record_calls(m.ScoreAlignment, (90.5, 0, 5, 2, 7), ("x", 0, 0, 0, 0)),
    "default_process": lambda: [lambda: m.default_process(LONG), lambda: m.default_process(LONG_BYTES),
                                lambda: m.default_process(5)],
    "soundex_encode": lambda: [lambda: m.soundex_encode(LONG), lambda: m.soundex_encode(b"x")],
    "BKTree": bktree_calls,
    "extract": lambda: batch_calls("extract"),
    "extract_one": lambda: batch_calls("extract_one"),
    "extract_iter": lambda: batch_calls("extract_iter"),
    "cdist": lambda: batch_calls("cdist"),
    "BM25Index": lambda: bm25_calls(m.BM25Index),
    "BM25L": lambda: bm25_calls(m.BM25L),
    "BM25Plus": lambda: bm25_calls(m.BM25Plus),
    "BM25T": lambda: bm25_calls(m.BM25T),
    "HybridSearchIndex": hybrid_calls,
    "MultiJoiner": joiner_calls,
    "cosine_similarity_matrix": lambda: [
        lambda: m.cosine_similarity_matrix([[1.0, 2.0]] * 300, [[0.5, 1.5]] * 30),
        lambda: m.cosine_similarity_matrix([[1.0, 2.0]], [[1.0]]), lambda: m.cosine_similarity_matrix([RaisingSeq()], [[1.0]])],
}
for _name in m.__all__:
    if _name not in LEAKS and callable(getattr(m, _name)) and not isinstance(getattr(m, _name), type):
        if "s1, s2" in signature(getattr(m, _name)):
            LEAKS[_name] = (lambda f: lambda: metric_calls(f))(getattr(m, _name))


def leaked_references():
    kept = []
    assert_flat(lambda: kept.append(object()), times=30, rounds=4)


def leaked_native_memory():
    import ctypes

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    size = 128 << 10

    def leak():
        libc.memset(libc.malloc(size), 1, size)

    assert_flat(leak, times=30, rounds=4, windows=2)


# Leaks planted on purpose: the check must see them.
PLANTED = {"references": leaked_references, "native memory": leaked_native_memory}


def check(name):
    """Runs in the checking interpreter (see leak_check.Apart)."""
    if name in PLANTED:
        PLANTED[name]()
        return
    calls = LEAKS[name]()

    def all_calls():
        for c in calls:
            try:
                c()
            except Exception:
                pass

    # PyPy has no block count to watch, only memory, and runs the calls
    # through its C-API emulation: fewer of them, a wider margin.
    pypy = sys.implementation.name == "pypy"
    assert_flat(all_calls, times=10 if pypy else 30, rounds=4, rss_slack=(24 if pypy else 6) << 20)


@pytest.fixture(scope="module")
def apart():
    checker = Apart("test_leaks", "check")
    yield checker
    checker.close()


def test_every_public_name_has_a_row():
    assert [n for n in m.__all__ if n not in LEAKS] == []


@pytest.mark.parametrize("name", sorted(LEAKS))
def test_no_leak(apart, name):
    apart.check(name)


@pytest.mark.skipif(not HAS_BLOCKS, reason="allocated blocks are counted by CPython's own allocator")
def test_the_check_sees_leaked_references(apart):
    with pytest.raises(AssertionError, match="blocks kept"):
        apart.check("references")


@pytest.mark.skipif(UNDER_ASAN, reason="freed memory stays in the sanitizer's quarantine")
def test_the_check_sees_leaked_native_memory(apart):
    with pytest.raises(AssertionError, match="heap in use grew|resident memory grew"):
        apart.check("native memory")
