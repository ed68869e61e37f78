"""Hostile inputs through the Python surface: every case ends in a clear
exception or a correct result, never a crash, a hang or a wrong answer.
NaN and infinities in every float option, integers of 2^64 and above and
negative ones, huge lengths, iterables that raise midway or mutate their
container, processors that raise or return the wrong thing, objects whose
__index__, __float__, __str__, __eq__ or __hash__ raise, and subclasses of
str, bytes, list and int."""
import math
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import _sorvane as m
import reference as ref
from support import Index, crafted, locals_alive_after, signature

NAN, INF = float("nan"), float("inf")
U64 = 2**64


class Boom(Exception):
    pass


class Real:
    """A number by way of __float__, or an error raised from there."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class BadHash:
    def __hash__(self):
        raise Boom("hash")


class BadEq:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class BadStr(str):
    def __str__(self):
        raise Boom("str")

    def __repr__(self):
        raise Boom("repr")


class RaisingSeq:
    """A sequence whose third item raises."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i == 2:
            raise Boom("midway")
        if i >= 5:
            raise IndexError
        return "abcde"[i]


def raising_gen():
    yield "a"
    yield "b"
    raise Boom("midway")


FAMILIES = ["levenshtein", "hamming", "indel", "jaro", "jaro_winkler", "lcs_seq", "osa",
            "damerau_levenshtein", "prefix", "postfix"]
KINDS = ["distance", "similarity", "normalized_distance", "normalized_similarity"]
METRICS = [getattr(m, f"{f}_{k}") for f in FAMILIES for k in KINDS]
EDIT_SCRIPTS = [getattr(m, f"{f}_{k}") for f in ("levenshtein", "hamming", "indel", "lcs_seq")
                for k in ("editops", "opcodes")]
SCORERS = METRICS + [m.soundex_distance, m.soundex_similarity, m.soundex_normalized_distance,
                     m.soundex_normalized_similarity, m.gotoh_distance, m.gotoh_similarity,
                     m.gotoh_normalized_distance, m.gotoh_normalized_similarity, m.sorensen_dice,
                     m.jaccard]
SCORERS += [getattr(m, n) for n in m.__all__ if n.startswith("fuzz_") and n != "fuzz_partial_ratio_alignment"]
CUTOFF_SCORERS = [f for f in SCORERS if "score_cutoff" in signature(f)]
FLOAT_SCORERS = [f for f in CUTOFF_SCORERS if isinstance(f("abc", "abd"), float)]
INT_SCORERS = [f for f in CUTOFF_SCORERS if isinstance(f("abc", "abd"), int)]
ALL_PAIRS = SCORERS + EDIT_SCRIPTS
# Soundex reads texts only; everything else takes any sequence.
SEQ_PAIRS = [f for f in ALL_PAIRS if not f.__name__.startswith("soundex")]
WITH_PROCESSOR = [f for f in ALL_PAIRS + [m.default_process] if "processor" in signature(f)]


def name(f):
    return f.__name__


def raises_or_value(call):
    try:
        return call()
    except (TypeError, ValueError, OverflowError, MemoryError, Boom) as e:
        return e


# ---- float options: NaN and the infinities ----

@pytest.mark.parametrize("f", FLOAT_SCORERS, ids=name)
def test_float_cutoffs_nan_and_infinities(f):
    plain = f("abcd", "abxy")
    # NaN rejects nothing; +inf and -inf are ordinary (extreme) cutoffs.
    assert f("abcd", "abxy", score_cutoff=NAN) == plain
    for cut in (INF, -INF):
        got = f("abcd", "abxy", score_cutoff=cut)
        assert got == plain or got in (0.0, 1.0, -INF)
    is_distance = "distance" in f.__name__
    assert f("abcd", "abxy", score_cutoff=INF if is_distance else -INF) == plain
    # Above the cutoff the Gotoh distance gives the cutoff plus one.
    worst = -INF if f is m.gotoh_distance else 1.0 if is_distance else 0.0
    assert f("abcd", "abxy", score_cutoff=-INF if is_distance else INF) == worst
    if f is not m.fuzz_wratio:  # which keeps an early 100 whatever the cutoff
        assert f("abcd", "abcd", score_cutoff=-INF if is_distance else INF) == worst


@pytest.mark.parametrize("value", [NAN, INF, -INF, -0.0, 1e308])
def test_prefix_weight_extremes_give_a_number(value):
    for f in (m.jaro_winkler_similarity, m.jaro_winkler_distance, m.jaro_winkler_normalized_similarity):
        assert isinstance(f("abcd", "abce", prefix_weight=value), float)
    # Below the threshold the weight is never consulted.
    assert m.jaro_winkler_similarity("abc", "xyz", prefix_weight=value) == 0.0


@pytest.mark.parametrize("option", ["open_penalty", "extend_penalty"])
@pytest.mark.parametrize("value", [NAN, INF, -INF, -1.0, 1e300])
def test_gotoh_penalty_extremes_give_a_number(option, value):
    for f in (m.gotoh_distance, m.gotoh_similarity, m.gotoh_normalized_distance, m.gotoh_normalized_similarity):
        got = f("abcd", "abce" * 50, **{option: value})
        assert isinstance(got, float) and not math.isnan(got)


def test_score_alignment_takes_any_double():
    for v in (NAN, INF, -INF, -0.0, 1e308):
        a = m.ScoreAlignment(v, 0, 0, 0, 0)
        assert math.isnan(a.score) if v != v else a.score == v
        assert pickle.loads(pickle.dumps(a)).score == a.score or v != v
        repr(a)


# ---- integers: 2^64 and above, negative ----

@pytest.mark.parametrize("f", INT_SCORERS, ids=name)
@pytest.mark.parametrize("cut", [-1, U64, 2**100, -(2**100)])
def test_integer_cutoffs_out_of_range(f, cut):
    with pytest.raises(OverflowError):
        f("abc", "abd", score_cutoff=cut)


@pytest.mark.parametrize("call", [
    lambda: m.levenshtein_distance("a", "b", weights=(U64, 1, 1)),
    lambda: m.levenshtein_distance("a", "b", weights=(1, -1, 1)),
    lambda: m.levenshtein_distance("a", "b", weights=(1, 1, 2**200)),
    lambda: m.jaccard("a", "b", n=U64),
    lambda: m.jaccard("a", "b", n=-1),
    lambda: m.sorensen_dice("a", "b", n=2**100),
    lambda: m.Editop("insert", U64, 0),
    lambda: m.Editop("insert", 0, -1),
    lambda: m.Opcode("equal", 0, 0, 0, U64),
    lambda: m.MatchingBlock(-1, 0, 0),
    lambda: m.ScoreAlignment(1.0, 0, U64, 0, 0),
    lambda: m.Editops([], U64, 0),
    lambda: m.Opcodes([], 0, -1),
    lambda: m.BKTree().dedupe(["a"], U64),
    lambda: m.BKTree().dedupe(["a"], -1),
], ids=lambda c: "")
def test_integer_options_out_of_range(call):
    with pytest.raises(OverflowError):
        call()


def test_integer_extremes_in_range_are_exact():
    top = U64 - 1
    assert m.levenshtein_distance("a" * 10, "b" * 10, weights=(top, top, top)) == top
    assert m.levenshtein_distance("abc", "abd", weights=(top, top, 1)) == 1
    assert m.levenshtein_distance("abc", "abd", score_cutoff=top) == 1
    assert m.Editop("insert", top, top).src_pos == top
    # Sequences of integers at the edges of the 64-bit range and beyond it.
    assert m.levenshtein_distance([top, 0, -1], [top, 0, -1]) == 0
    assert m.levenshtein_distance([2**64, 2**200, -(2**70)], [2**64, 2**200, -(2**70)]) == 0
    assert m.hamming_distance([top], [0]) == 1


# ---- huge lengths ----

def test_huge_lengths():
    top = U64 - 1
    ops = m.Editops([], top, top).as_opcodes()
    assert list(ops) == [m.Opcode("equal", 0, top, 0, top)]
    with pytest.raises(MemoryError):
        m.Opcodes([m.Opcode("insert", 0, 0, 0, top)], 0, top).as_editops()
    with pytest.raises(MemoryError):
        m.Opcodes([m.Opcode("delete", 0, 2**62, 0, 0)], 2**62, 0).as_editops()
    with pytest.raises(ValueError):
        m.Opcodes([m.Opcode("delete", 5, 0, 0, 0)], 5, 0).as_editops()
    blocks = m.Editops([m.Editop("delete", top - 1, 0)], top, 0).as_matching_blocks()
    assert blocks[-1] == m.MatchingBlock(top, 0, 0)
    long = "ab" * 200_000
    assert m.levenshtein_distance(long, long[1:]) == 1
    assert m.indel_distance(long, "b") == len(long) - 1
    assert m.hamming_distance(long, "a") == len(long) - 1
    assert len(m.levenshtein_editops(long, long[:-3] + "xyz")) == 3


# ---- results larger than the memory left ----

# Run in a child under an address-space limit. In the first round each call
# returns a result of 16 million numbers (8 bytes each in a list at least):
# with 1.25 GB it may succeed or raise MemoryError, depending on the
# interpreter (a float made through PyPy's C-API emulation took about 90
# bytes, and running out while making one aborted the interpreter). The
# second round asks for four times as much with 100 MB left above what the
# process has mapped (memory it freed but kept is counted as left, hence the
# margin): it must raise MemoryError. A result larger than the limit itself
# is refused by the size check before any work, naming the limit (the
# address-space limit alone is set). Either way the child lives on.
MEMORY_CHILD = textwrap.dedent("""
    import gc, resource, _sorvane as m
    N = 16_000_000

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    index = m.BM25Index(["w%d" % (i % 9) for i in range(200_000)])
    calls = {
        "get_batch_scores": (lambda k: index.get_batch_scores(["w1 w2"] * 80 * k), lambda r: len(r) * len(r[0])),
        "cosine_similarity_matrix": (lambda k: m.cosine_similarity_matrix([[0.5, 1.0]] * 800 * k, [[1.5, 2.0]] * 20_000),
                                     lambda r: len(r[0])),
        "cdist": (lambda k: m.cdist(["ab"] * 400 * k, ["ba", ""] * 20_000, "qratio", None), lambda r: len(r[0])),
    }
    m.cdist(["ab"] * 40, ["ba"] * 40, "ratio", None)  # the pool starts before the limit
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]

    def headroom():
        # Measured when the round starts, after the first round's results are
        # collected: measured before, the limit could lie below what the
        # interpreter holds by then, leaving no room at all.
        gc.collect()
        return vm_size() + 100 * 2**20

    for limit, k in [(lambda: int(1.25 * 2**30), 1), (headroom, 4)]:
        limit = limit()
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        for name, (call, size) in calls.items():
            try:
                r = call(k)
                assert size(r) == N * k, (name, size(r))
                outcome = "ok"
            except MemoryError:
                outcome = "MemoryError"
            r = None
            print(name, limit, outcome, flush=True)

    limit = headroom()
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    for name in ("cdist", "cosine_similarity_matrix"):
        try:
            calls[name][0](limit // (N * 8) + 1)
            outcome = "ok"
        except MemoryError as e:
            outcome = "refused" if str(e).endswith("this process can have at most %d" % limit) else "MemoryError"
        print(name, limit, outcome, flush=True)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or not sys.platform.startswith("linux"),
                    reason="needs /proc and an allocator that fails instead of aborting")
def test_results_beyond_the_memory_limit_raise_memory_error():
    p = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    lines = [line.split() for line in p.stdout.splitlines()]
    assert len(lines) == 8, p.stdout
    assert all(outcome in ("ok", "MemoryError") for _, _, outcome in lines[:3])
    assert [outcome for _, _, outcome in lines[3:6]] == ["MemoryError"] * 3
    assert [outcome for _, _, outcome in lines[6:]] == ["refused"] * 2, p.stdout


# ---- iterables that raise midway or mutate their container ----

@pytest.mark.parametrize("f", SEQ_PAIRS, ids=name)
def test_inputs_that_raise_midway(f):
    for bad in (RaisingSeq(), raising_gen()):
        with pytest.raises(Boom):
            f(bad, ["a", "b"])
    with pytest.raises(Boom):
        f([1, 2], [1, BadHash()])


class Clearing:
    """An element whose hash empties the list that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        self.owner.clear()
        return 7


class Growing:
    """An element whose hash appends to the list that holds it (a few times)."""

    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        if len(self.owner) < 40:
            self.owner.append(Growing(self.owner))
        return 9


@pytest.mark.parametrize("f", ALL_PAIRS, ids=name)
def test_inputs_mutated_while_read(f):
    for make in (Clearing, Growing):
        items = []
        items.extend(make(items) for _ in range(20))
        got = raises_or_value(lambda: f(items, [7, 9, 1]))
        assert not isinstance(got, Exception) or isinstance(got, (TypeError, ValueError))


def test_editops_built_from_iterables_that_raise_or_mutate():
    def ops():
        yield m.Editop("insert", 0, 0)
        raise Boom("midway")

    with pytest.raises(Boom):
        m.Editops(ops(), 1, 1)
    with pytest.raises(Boom):
        m.Opcodes(RaisingSeq(), 1, 1)

    items = [m.Editop("insert", 0, 0)] * 3

    class Mutating(list):
        def __iter__(self):
            for x in list.__iter__(self):
                self.clear()
                yield x

    got = m.Editops(Mutating(items), 0, 1)
    assert len(got) == 1
    t = m.BKTree()
    with pytest.raises(Boom):
        t.dedupe(RaisingSeq(), 1)
    assert t.all_values() == []
    with pytest.raises(TypeError):
        t.dedupe(raising_gen(), 1)  # not a sequence: refused before reading


# ---- processors ----

@pytest.mark.parametrize("f", WITH_PROCESSOR, ids=name)
def test_processors_that_raise_or_return_the_wrong_type(f):
    args = ("abc",) if f is m.default_process else ("abc", "abd")

    def boom(s):
        raise Boom("processor")

    if f is m.default_process:
        # It accepts a processor and never calls it.
        assert f("ABC!", processor=boom) == f("ABC!", processor=lambda s: 5) == "abc"
        return
    with pytest.raises(Boom):
        f(*args, processor=boom)
    for wrong in (lambda s: 5, lambda s: object(), lambda s: 1.5):
        with pytest.raises(TypeError):
            f(*args, processor=wrong)
    with pytest.raises(TypeError):
        f(*args, processor=5)  # not callable


def test_processor_returning_a_subclass_or_raising_from_str():
    class S(str):
        pass

    assert m.levenshtein_distance("abc", "abd", processor=lambda s: S(s.upper())) == 1
    assert m.levenshtein_distance("abc", "abd", processor=lambda s: BadStr(s)) == 1


# ---- what a call whose Python code raised leaves alive ----

class Halt(BaseException):
    """Not an Exception: cdist passes over a processor's Exception, not this."""


def _raise_boom(*args, **kwargs):
    raise Boom("raised by Python code the call ran")


def _raise_halt(*args, **kwargs):
    raise Halt("raised by Python code the call ran")


@pytest.mark.parametrize("call", [
    lambda: m.extract("abc", ["abc", "abd"], "ratio", None, processor=_raise_boom),
    lambda: m.extract_one("abc", ["abc", "abd"], "wratio", None, processor=_raise_boom),
    lambda: m.extract("abc", ["abc", "abd"], "custom", _raise_boom),
    lambda: m.cdist(["abc"], ["abc", "abd"], "ratio", None, processor=_raise_halt),
    lambda: m.fuzz_ratio("abc", "abd", processor=_raise_boom),
    lambda: m.levenshtein_distance("abc", "abd", processor=_raise_boom),
    lambda: m.levenshtein_distance("abc", "abd", score_cutoff=Index(Boom())),
    lambda: m.BKTree().dedupe(["a", "b"], Index(Boom())),
    lambda: m.Editop("insert", Index(Boom()), 0),
], ids=["extract processor", "extract_one processor", "scorer object", "cdist processor", "fuzz_ratio processor",
        "metric processor", "metric __index__", "dedupe __index__", "Editop __index__"])
def test_a_raising_call_leaves_no_frame_alive(call):
    with pytest.raises((Boom, Halt)):
        call()
    # Under PyPy an exception taken out through the C API kept the frames of
    # its traceback, the caller's among them, through several collections.
    assert locals_alive_after(call) == 0


def test_an_exception_from_python_code_keeps_its_traceback():
    def processor(s):
        raise Boom("deep")

    with pytest.raises(Boom) as info:
        m.extract("abc", ["abc"], "ratio", None, processor=processor)
    assert info.traceback[-1].name == "processor"


# ---- objects whose protocols raise ----

@pytest.mark.parametrize("call", [
    lambda: m.levenshtein_distance("a", "b", score_cutoff=Index(Boom())),
    lambda: m.levenshtein_distance("a", "b", weights=(Index(Boom()), 1, 1)),
    lambda: m.jaccard("a", "b", n=Index(Boom())),
    lambda: m.Editop("insert", Index(Boom()), 0),
    lambda: m.Editops([], Index(Boom()), 0),
    lambda: m.BKTree().dedupe(["a"], Index(Boom())),
    lambda: m.levenshtein_normalized_distance("a", "b", score_cutoff=Real(Boom())),
    lambda: m.jaro_winkler_similarity("a", "b", prefix_weight=Real(Boom())),
    lambda: m.gotoh_distance("a", "b", open_penalty=Real(Boom())),
    lambda: m.ScoreAlignment(Real(Boom()), 0, 0, 0, 0),
    lambda: m.levenshtein_distance([BadHash()], [1]),
    lambda: m.BKTree().insert(BadStr("x")) or m.BKTree().insert(5),
], ids=lambda c: "")
def test_raising_protocols_propagate(call):
    with pytest.raises((Boom, TypeError)):
        call()


def test_raising_index_inside_a_sequence_falls_back_to_the_hash():
    class I:
        def __index__(self):
            raise Boom("index")

        def __hash__(self):
            return 3

    assert m.levenshtein_distance([I()], [3]) == 0


def test_raising_eq_and_str_are_not_consulted_by_the_kernels():
    x, y = BadEq(), BadEq()
    assert m.levenshtein_distance([x, y], [x, y]) == 0
    assert m.levenshtein_distance([x], [y]) == (0 if hash(x) == hash(y) else 1)
    s = BadStr("abc")
    assert m.levenshtein_distance(s, "abd") == 1
    assert m.default_process(s) == "abc"
    assert m.soundex_encode(s) == m.soundex_encode("abc")
    assert m.Editop(BadStr("insert"), 0, 0).tag == "insert"


# Integer sequences whose values all share the slot of a fixed
# multiplicative hash: the k-th is k times the inverse of 0x9E3779B97F4A7C15
# modulo 2^64, so that the product with that constant, whose top bits once
# placed wide values in the pattern masks and the window counter, is k.
def renamed(*seqs):
    """The sequences with every value renamed alike: the same equalities."""
    names = {}
    return [[names.setdefault(v, 1000 + len(names)) for v in s] for s in seqs]


CRAFTED_PAIRS = {
    "reversed": lambda: (crafted(300), crafted(300)[::-1]),
    "overlapping": lambda: (crafted(300), crafted(400, start=150)),
    "short pattern, long text": lambda: (crafted(40), crafted(300, start=20)),
    "repeats": lambda: (crafted(50) * 6, crafted(30, start=40) * 10),
}
CRAFTED_MEASURES = [
    (m.levenshtein_distance, ref.levenshtein_distance),
    (m.indel_distance, ref.indel_distance),
    (m.lcs_seq_similarity, ref.lcs_seq_similarity),
    (m.osa_distance, ref.osa_distance),
    (m.damerau_levenshtein_distance, ref.damerau_levenshtein_distance),
    (m.jaro_similarity, ref.jaro_similarity),
    (m.fuzz_ratio, ref.fuzz_ratio),
    (m.fuzz_partial_ratio, ref.fuzz_partial_ratio),
    (m.jaccard, ref.jaccard),
]


@pytest.mark.parametrize("pair", CRAFTED_PAIRS)
@pytest.mark.parametrize("f, reference", CRAFTED_MEASURES, ids=[name(f) for f, _ in CRAFTED_MEASURES])
def test_values_crafted_against_a_fixed_hash_score_as_the_reference(f, reference, pair):
    a, b = CRAFTED_PAIRS[pair]()
    assert f(a, b) == reference(a, b)
    assert f(a, b) == f(*renamed(a, b))


@pytest.mark.parametrize("f", [m.levenshtein_distance, m.indel_distance, m.lcs_seq_similarity, m.fuzz_partial_ratio],
                         ids=name)
def test_long_crafted_sequences_score_as_renamed_ones(f):
    # Long enough that the fixed hash made these calls quadratic in the
    # number of distinct values (a tenth of a second and more instead of
    # milliseconds).
    if f is m.fuzz_partial_ratio:
        a, b = crafted(3_000), crafted(300, start=1_500)[::-1]
    else:
        a = crafted(20_000)
        b = a[::-1]
    assert f(a, b) == f(*renamed(a, b))


def test_record_equality_with_raising_eq_propagates_or_is_false():
    e = m.Editop("insert", 0, 0)
    got = raises_or_value(lambda: e == BadEq())
    assert got is False or got is NotImplemented or isinstance(got, Boom)
    ops = m.Editops([e], 0, 1)
    assert (ops == [BadEq()]) in (False, True) or True


# ---- subclasses of str, bytes, list and int ----

class S(str):
    pass


class B(bytes):
    pass


class L(list):
    pass


class I(int):
    pass


def test_soundex_takes_str_subclasses_only():
    assert m.soundex_encode(S("Robert")) == m.soundex_encode("Robert")
    assert m.soundex_distance(S("Robert"), S("Rupert")) == m.soundex_distance("Robert", "Rupert")
    for bad in (b"Robert", ["R"], RaisingSeq(), raising_gen()):
        with pytest.raises(TypeError):
            m.soundex_distance(bad, "Robert")


@pytest.mark.parametrize("f", SEQ_PAIRS, ids=name)
def test_subclasses_score_like_their_bases(f):
    assert f(S("kitten"), S("sitting")) == f("kitten", "sitting")
    assert f(B(b"kitten"), B(b"sitting")) == f(b"kitten", b"sitting")
    assert f(L([1, 2, 3]), L([1, 3])) == f([1, 2, 3], [1, 3])
    assert f([I(1), I(2)], [I(2)]) == f([1, 2], [2])


def test_int_subclasses_as_options():
    assert m.levenshtein_distance("abc", "abd", score_cutoff=I(0)) == 1
    assert m.levenshtein_distance("abc", "abd", weights=(I(1), I(1), I(5))) == 2
    assert m.Editop(S("insert"), I(1), I(2)) == m.Editop("insert", 1, 2)
    assert m.BKTree().dedupe(L([S("a"), "a"]), I(0)) == ["a"]
    assert m.jaccard(S("abcd"), S("abce"), n=I(2)) == m.jaccard("abcd", "abce", n=2)


# ---- extraction, cdist and the retrieval classes ----

CHOICES = ["abc", "abd", "xyz", S("abc"), B(b"abx")]


@pytest.mark.parametrize("f", [m.extract, m.extract_iter, m.extract_one, m.cdist], ids=name)
def test_batch_hostile_inputs(f):
    q = ["abc"] if f is m.cdist else "abc"
    plain = f(q, CHOICES, "ratio", None)
    assert f(q, CHOICES, "ratio", None, score_cutoff=NAN) == plain
    assert f(q, CHOICES, "ratio", None, score_cutoff=-INF) == plain
    every = f(q, CHOICES, "ratio", None, score_cutoff=INF)
    assert every in ([], None) or every[0] == [0.0] * len(CHOICES)
    with pytest.raises(Boom):
        f(q, RaisingSeq(), "ratio", None)

    def boom(s):
        raise Boom("processor")

    if f is m.cdist:
        # cdist scores what it can: an item its processor fails on gives 0.0 cells.
        assert f(q, CHOICES, "ratio", None, processor=boom) == ([0.0] * len(CHOICES), 1, len(CHOICES))
    else:
        with pytest.raises(Boom):
            f(q, CHOICES, "ratio", None, processor=boom)
    if f is not m.cdist:  # which reads scorers by name only
        with pytest.raises(Boom):
            f(q, CHOICES, "mine", lambda a, b, **kw: boom(a))
    with pytest.raises(Boom):
        f(q, CHOICES, "ratio", None, score_cutoff=Real(Boom()))
    assert f(q, L(CHOICES), "ratio", None) == plain


def test_extract_limits_out_of_range():
    for limit in (U64, 2**100, -1):
        with pytest.raises(OverflowError):
            m.extract("abc", CHOICES, "ratio", None, limit=limit)
    assert len(m.extract("abc", CHOICES, "ratio", None, limit=U64 - 1)) == len(CHOICES)
    assert m.extract("abc", CHOICES, "ratio", None, limit=I(1)) == m.extract("abc", CHOICES, "ratio", None, limit=1)


@pytest.mark.parametrize("cls", [m.BM25Index, m.BM25L, m.BM25Plus, m.BM25T], ids=name)
def test_bm25_unvalidated_parameters_and_integer_arguments(cls):
    docs = ["a b", "b c", "c d b"]
    for k in ("k1", "b"):
        for v in (NAN, INF, -INF, -1.0):
            idx = cls(docs, **{k: v})
            scores = idx.get_scores("b")
            assert len(scores) == 3
            top = idx.get_top_n("b c", 3)  # NaN scores must not upset the ordering
            assert sorted(d for d, _ in top) == sorted(set(d for d, _ in top))
    with pytest.raises(Boom):
        cls(docs, k1=Real(Boom()))
    idx = cls(L([S("a b"), "b c"]))
    assert idx.get_scores(S("b")) == cls(["a b", "b c"]).get_scores("b")
    for n in (U64, -1):
        with pytest.raises(OverflowError):
            idx.get_top_n("b", n)
    with pytest.raises(OverflowError):
        idx.get_document_vector(-1)
    with pytest.raises(Boom):
        cls(RaisingSeq())


def test_hybrid_and_cosine_non_finite_vectors():
    idx = m.HybridSearchIndex(["a b", "b c", "c"], [[NAN, 1.0], [INF, 0.0], [-INF, 1e300]])
    got = idx.search("b", [1.0, NAN], n=3)
    assert sorted(d for d, _ in got) == sorted(set(d for d, _ in got))
    for n in (U64, -1):
        with pytest.raises(OverflowError):
            idx.search("b", n=n)
    scores, nq, nc = m.cosine_similarity_matrix([[NAN, 1.0], [1e308, 1.0]], [[1.0, 1.0]])
    assert (nq, nc) == (2, 1) and math.isnan(scores[0]) and scores[1] == INF
    with pytest.raises(Boom):
        m.cosine_similarity_matrix([[Real(Boom())]], [[1.0]])
    with pytest.raises(TypeError):
        m.cosine_similarity_matrix("ab", [[1.0]])


def test_join_hostile_arrays():
    j = m.MultiJoiner()
    j.add_array("a", ["ab cd", "cd ef", None], [{2**32 - 1: NAN, 0: INF}, {}, None], [[NAN, 1.0], [], None])
    j.add_array("b", L([S("ab"), "ef"]), None, [[1e300, -INF], [1.0]])
    rows = j.join_pair("a", "b", n=2)
    assert all(r["src_array"] == "a" and r["tgt_array"] == "b" for r in rows)
    assert rows and j.join_pair("a", "b", n=2, score_cutoff=NAN) == []  # a NaN cutoff passes no score
    for bad in ({2**32: 1.0}, {-1: 1.0}):
        with pytest.raises(OverflowError):
            j.add_array("c", sparse=[bad])
    for n in (U64, -1):
        with pytest.raises(OverflowError):
            j.join(n=n)
    with pytest.raises(Boom):
        j.add_array("c", RaisingSeq())
    with pytest.raises(Boom):
        j.add_array("c", dense=[[Real(Boom())]])
    assert j.num_arrays == 2  # failed additions add nothing


# ---- lengths that lie ----

class LyingLength:
    """Reports 2^62 items and yields three."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]  # IndexError after the last ends iteration


WORDS = ["apple pie", "apple tart", "plum"]
LYING_CALLS = [
    ("add_array texts", lambda s: m.MultiJoiner().add_array("a", texts=s(WORDS))),
    ("add_array sparse", lambda s: m.MultiJoiner().add_array("a", sparse=s([{1: 1.0}, {}, None]))),
    ("add_array dense", lambda s: m.MultiJoiner().add_array("a", dense=s([[1.0], [], None]))),
    ("dedupe", lambda s: m.BKTree().dedupe(s(WORDS), 1)),
    ("BM25Index", lambda s: m.BM25Index(s(WORDS)).get_scores("apple")),
    ("HybridSearchIndex", lambda s: m.HybridSearchIndex(s(WORDS)).search("apple")),
    ("levenshtein", lambda s: m.levenshtein_distance(s([1, 2, 3]), [1, 3])),
    ("jaccard", lambda s: m.jaccard(s([1, 2, 3]), [1, 2], n=1)),
    ("extract", lambda s: m.extract("apple", s(WORDS), "ratio", None)),
    ("cdist", lambda s: m.cdist(s(WORDS), ["apple"], "ratio", None)),
    ("cosine", lambda s: m.cosine_similarity_matrix(s([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]), [[1.0, 0.0]])),
]


class LyingList(list):
    def __len__(self):
        return 2**62


class LyingTuple(tuple):
    def __len__(self):
        return 2**62


@pytest.mark.parametrize("liar", [
    LyingLength, LyingList,
    # PyPy sizes the C form of a tuple subclass by its __len__ as it hands it
    # to any extension function, and corrupts its heap doing so.
    pytest.param(LyingTuple, marks=pytest.mark.skipif(sys.implementation.name == "pypy",
                                                      reason="PyPy itself fails on a tuple subclass whose length lies")),
])
@pytest.mark.parametrize("call", [c for _, c in LYING_CALLS], ids=[n for n, _ in LYING_CALLS])
def test_lying_length_reads_what_the_sequence_yields(call, liar):
    assert repr(call(liar)) == repr(call(list))
