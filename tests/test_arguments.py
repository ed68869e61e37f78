"""Argument binding and conversion errors of the binding layer, seen through a metric."""
import pytest

import _sorvane as m
from support import Index

F = m.prefix_distance
NF = m.prefix_normalized_distance


@pytest.mark.parametrize("call, exc, message", [
    (lambda: F("a"), TypeError, "prefix_distance() missing required argument 's2' (pos 2)"),
    (lambda: F(), TypeError, "prefix_distance() missing required argument 's1' (pos 1)"),
    (lambda: F(s2="a"), TypeError, "prefix_distance() missing required argument 's1' (pos 1)"),
    (lambda: F("a", "b", None), TypeError, "prefix_distance() takes exactly 2 positional arguments (3 given)"),
    (lambda: F("a", "b", foo=1), TypeError, "'foo' is an invalid keyword argument for prefix_distance()"),
    (lambda: F("a", s1="b"), TypeError, "argument for prefix_distance() given by name ('s1') and position (1)"),
    (lambda: F("a", "b", score_cutoff="x"), TypeError,
     "argument 'score_cutoff': 'str' object cannot be interpreted as an integer"),
    (lambda: F("a", "b", score_cutoff=1.5), TypeError,
     "argument 'score_cutoff': 'float' object cannot be interpreted as an integer"),
    (lambda: NF("a", "b", score_cutoff="x"), TypeError, "argument 'score_cutoff': must be real number, not str"),
])
def test_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("cutoff", [-1, 2**64])
def test_integer_cutoff_out_of_range_is_overflow(cutoff):
    with pytest.raises(OverflowError):
        F("a", "b", score_cutoff=cutoff)
    # Options are read before the missing-input test.
    with pytest.raises(OverflowError):
        F(None, "b", score_cutoff=cutoff)


def test_option_errors_come_before_missing_input():
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        F(None, "b", score_cutoff="x")



def test_cutoff_accepts_index_objects_bools_and_max():
    assert F("abcd", "wxyz", score_cutoff=Index(2)) == 3
    assert F("abcd", "wxyz", score_cutoff=True) == 2
    assert F("abcd", "wxyz", score_cutoff=2**64 - 1) == 4
    assert NF("abcd", "abxy", score_cutoff=1) == 0.5  # an int taken as 1.0


def test_float_options_take_index_objects():
    # A float option reads anything with a float value, an integer index included.
    assert NF("abcd", "abxy", score_cutoff=Index(1)) == 0.5
    assert m.jaro_winkler_similarity("MARTHA", "MARHTA", prefix_weight=Index(0)) == m.jaro_similarity("MARTHA", "MARHTA")
    assert m.gotoh_distance("ab", "b", open_penalty=Index(3)) == m.gotoh_distance("ab", "b", open_penalty=3.0)
    with pytest.raises(ZeroDivisionError):
        NF("a", "b", score_cutoff=Index(ZeroDivisionError()))


def test_keywords_bind_inputs():
    assert F(s1="abcd", s2="abxy") == 2
    assert F(s2="abxy", s1="abcd") == 2


def _joiner():
    j = m.MultiJoiner()
    j.add_array("x", texts=["a b"])
    j.add_array("y", texts=["a c"])
    return j


_BM25 = m.BM25Index(["a b", "b c"])
_HYBRID = m.HybridSearchIndex(["a b", "b c"])
_JOINER = _joiner()

# Every unsigned argument, as (name, call with the value).
UNSIGNED = [
    ("limit", lambda v: m.extract("a", ["a", "b"], "ratio", None, limit=v)),
    ("limit", lambda v: m.extract("a", ["a", "b"], "ratio", None, processor=str, limit=v)),
    ("n", lambda v: m.jaccard("ab", "ab", n=v)),
    ("n", lambda v: m.sorensen_dice("ab", "ab", n=v)),
    ("score_cutoff", lambda v: m.levenshtein_distance("a", "b", score_cutoff=v)),
    ("weights", lambda v: m.levenshtein_distance("a", "b", weights=(1, v, 1))),
    ("threshold", lambda v: m.BKTree().dedupe(["a"], v)),
    ("n", lambda v: _BM25.get_top_n("a", v)),
    ("n", lambda v: _BM25.get_top_n_filtered("a", v)),
    ("bm25_candidates", lambda v: _BM25.get_top_n_fuzzy("a", 1, v)),
    ("rrf_k", lambda v: _BM25.get_top_n_rrf("a", 1, 10, v)),
    ("bm25_candidates", lambda v: _BM25.get_top_n_rrf_filtered("a", 1, v)),
    ("n", lambda v: _BM25.fuzzy_only("a", v)),
    ("doc_idx", lambda v: _BM25.get_document_vector(v)),
    ("doc_idx", lambda v: _BM25.explain("a", v)),
    ("proximity_window", lambda v: _BM25.get_top_n_phrase("a", 1, v)),
    ("n", lambda v: _HYBRID.search("a", n=v)),
    ("rrf_k", lambda v: _HYBRID.search_filtered("a", rrf_k=v)),
    ("bm25_candidates", lambda v: _HYBRID.search_filtered_sorted("a", bm25_candidates=v)),
    ("rrf_k", lambda v: m.MultiJoiner(rrf_k=v)),
    ("bm25_candidates", lambda v: m.MultiJoiner(bm25_candidates=v)),
    ("n", lambda v: _JOINER.join(v)),
    ("n", lambda v: _JOINER.join_pair("x", "y", v)),
    ("src_pos", lambda v: m.Editop("insert", v, 0)),
    ("dest_pos", lambda v: setattr(m.Editop("insert", 0, 0), "dest_pos", v)),
    ("size", lambda v: m.MatchingBlock(0, 0, v)),
    ("src_end", lambda v: m.ScoreAlignment(0.0, 0, v, 0, 0)),
    ("src_len", lambda v: m.Editops([], v, 0)),
    ("dest_len", lambda v: m.Opcodes([], 0, v)),
]


@pytest.mark.parametrize("value", [-1, 2**64], ids=["negative", "too_large"])
@pytest.mark.parametrize("name, call", UNSIGNED)
def test_unsigned_argument_that_does_not_fit_is_named(name, call, value):
    # A negative or too large count keeps the interpreter's OverflowError,
    # with the argument's name in front of its message.
    with pytest.raises(OverflowError, match=f"^argument '{name}': ") as info:
        call(value)
    assert str(info.value) != f"argument '{name}': "


class _MyOverflow(OverflowError):
    pass


class _Raises:
    """A number whose __index__ and __float__ raise the exception it holds."""

    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception

    def __float__(self):
        raise self.exception


_HYBRID_DENSE = m.HybridSearchIndex(["a b", "b c"], [[1.0, 0.0], [0.0, 1.0]])

# Arguments read as a float, through the caller's __float__, as (name, call
# with the value).
FLOATS = [
    ("score_cutoff", lambda v: m.levenshtein_normalized_distance("a", "b", score_cutoff=v)),
    ("score_cutoff", lambda v: m.fuzz_ratio("a", "b", score_cutoff=v)),
    ("score_cutoff", lambda v: m.extract("a", ["a", "b"], "ratio", None, score_cutoff=v)),
    ("score_cutoff", lambda v: m.cdist(["a"], ["b"], "ratio", None, score_cutoff=v)),
    ("score_cutoff", lambda v: _JOINER.join(1, v)),
    ("prefix_weight", lambda v: m.jaro_winkler_similarity("a", "b", prefix_weight=v)),
    ("open_penalty", lambda v: m.gotoh_distance("ab", "b", open_penalty=v)),
    ("k1", lambda v: m.BM25Index(["a b"], k1=v)),
    ("fuzzy_weight", lambda v: _BM25.get_top_n_fuzzy("a", 1, 10, v)),
    ("text_weight", lambda v: m.MultiJoiner(text_weight=v)),
    ("score", lambda v: m.ScoreAlignment(v, 0, 0, 0, 0)),
    ("embeddings", lambda v: m.HybridSearchIndex(["a b"], [[v]])),
    ("query_embedding", lambda v: _HYBRID_DENSE.search("a", [1.0, v])),
    ("a", lambda v: m.cosine_similarity_matrix([[v]], [[1.0]])),
    ("dense", lambda v: m.MultiJoiner().add_array("x", dense=[[1.0, v]])),
    ("sparse", lambda v: m.MultiJoiner().add_array("x", sparse=[{1: v}])),
]

# Arguments read as an integer through the caller's __index__: the unsigned
# ones, and the signed ones.
INTEGERS = UNSIGNED + [
    ("sparse", lambda v: m.MultiJoiner().add_array("x", sparse=[{v: 1.0}])),
    ("idx", lambda v: m.Opcode("equal", 0, 0, 0, 0)[v]),
]


@pytest.mark.parametrize("kind", [_MyOverflow, OverflowError])
@pytest.mark.parametrize("name, call", INTEGERS + FLOATS)
def test_callers_own_overflow_reaches_the_caller_as_raised(name, call, kind):
    # An OverflowError of the caller's __index__ or __float__, a subclass or
    # not, is the caller's exception, not a conversion that did not fit:
    # it comes back as the very object raised, without the argument's name.
    raised = kind("mine")
    try:
        call(_Raises(raised))
    except kind as e:
        assert e is raised
        assert str(e) == "mine"
    else:
        pytest.fail("nothing raised")


@pytest.mark.parametrize("name, call", FLOATS)
def test_float_argument_too_large_is_named(name, call):
    # The interpreter's own conversion of an int too large for a float keeps
    # the argument's name, as an integer that does not fit does.
    with pytest.raises(OverflowError, match=f"^argument '{name}': .") as info:
        call(10**400)
    assert type(info.value) is OverflowError


@pytest.mark.parametrize("name, call", INTEGERS)
def test_index_that_does_not_fit_is_named(name, call):
    # The caller's __index__ succeeds; its int does not fit: that overflow is
    # the interpreter's own and names the argument.
    with pytest.raises(OverflowError, match=f"^argument '{name}': .") as info:
        call(Index(-(2**70)))
    assert type(info.value) is OverflowError
