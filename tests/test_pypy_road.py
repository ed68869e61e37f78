"""The cffi road of the per-pair functions under PyPy: every wrapped function answers
exactly as the native function it wraps (`__wrapped__`), for every call; and the large
number results that PyPy builds from native arrays."""
import pickle
import platform
import random
import subprocess
import sys

import pytest

import _sorvane
from support import mutate, random_text

PYPY = platform.python_implementation() == "PyPy"
pypy_only = pytest.mark.skipif(not PYPY, reason="the cffi road exists under PyPy only")

FAMILIES = ["levenshtein", "hamming", "indel", "jaro", "jaro_winkler", "lcs_seq", "osa", "damerau_levenshtein",
            "prefix", "postfix"]
KINDS = ["distance", "similarity", "normalized_distance", "normalized_similarity"]
SCORERS = ["fuzz_ratio", "fuzz_partial_ratio", "fuzz_token_sort_ratio", "fuzz_token_set_ratio", "fuzz_token_ratio",
           "fuzz_partial_token_sort_ratio", "fuzz_partial_token_set_ratio", "fuzz_partial_token_ratio",
           "fuzz_wratio", "fuzz_qratio"]
# Other measures of two texts: Gotoh, the n-gram scores and the Soundex comparisons.
OTHERS = [f"gotoh_{k}" for k in KINDS] + ["sorensen_dice", "jaccard"] + [f"soundex_{k}" for k in KINDS]
PER_PAIR = [f"{f}_{k}" for f in FAMILIES for k in KINDS] + SCORERS + OTHERS


class Text(str):
    pass


def outcome(f, *args, **kwargs):
    """The value with its type, or the exception's type and text."""
    try:
        r = f(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - any failure must be the same on both roads
        return ("raised", type(e), str(e))
    return ("value", type(r), r)


def agree(f, *args, **kwargs):
    assert outcome(f, *args, **kwargs) == outcome(f.__wrapped__, *args, **kwargs), (f.__name__, args, kwargs)


def _pairs():
    rng = random.Random(20)
    fixed = ["", "a", "kitten", "sitting", "café", "naïve", "Straße", "東京都", "東京", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "😀x😀",
             "a\x00b", "new york mets", "new york meats vs atlanta braves", "  spaced   words  ", "<NA>", "<na>",
             "NA", "x" * 63, "x" * 64, "x" * 65 + "y", "é" * 64, "ab" * 70]
    pairs = [(a, b) for a in fixed for b in fixed]
    for alphabet in ("abcd ", "abcdé ", "ab東京 ", "ab😀𝔘 "):
        for n in (0, 3, 8, 31, 63, 64, 65, 130):
            a = random_text(rng, n, alphabet)
            pairs.append((a, mutate(rng, a, rng.randrange(1, 6), alphabet)))
    return pairs


PAIRS = _pairs()


@pypy_only
@pytest.mark.parametrize("name", PER_PAIR)
def test_cffi_road_answers_as_native(name):
    f = getattr(_sorvane, name)
    for a, b in PAIRS:
        agree(f, a, b)


@pypy_only
@pytest.mark.parametrize("name", PER_PAIR)
def test_other_calls_go_to_native_unchanged(name):
    f = getattr(_sorvane, name)
    cutoff = 2 if name.endswith(("_distance", "_similarity")) and "normalized" not in name else 0.5
    for args, kwargs in [
        ((Text("kitten"), "sitting"), {}),
        (("kitten", Text("sitting")), {}),
        (("ab\ud800", "ab"), {}),
        (("ab", "\udfffx"), {}),
        ((b"kitten", "sitting"), {}),
        ((["k", "i"], ["k"]), {}),
        ((None, "abc"), {}),
        (("abc", float("nan")), {}),
        (("<NA>", "abc"), {}),
        (("kitten",), {}),
        (("kitten", "sitting", None), {}),
        ((), {"s1": "kitten", "s2": "sitting"}),
        (("Kitten", "KITTEN"), {"processor": str.lower}),
        (("kitten", "sitting"), {"score_cutoff": cutoff}),
        (("kitten", "sitting"), {"score_cutoff": "x"}),
        (("kitten", "sitting"), {"nonsense": 1}),
        ((1, 2), {}),
    ]:
        agree(f, *args, **kwargs)


@pypy_only
def test_wrappers_carry_the_native_attributes():
    for name in PER_PAIR:
        f = getattr(_sorvane, name)
        native = f.__wrapped__
        assert f is not native and type(native).__name__ == "builtin_function_or_method"
        for attr in ("__name__", "__qualname__", "__module__", "__doc__", "__text_signature__"):
            assert getattr(f, attr) == getattr(native, attr), (name, attr)
        assert f.__name__ == name and f.__text_signature__.startswith("(s1, s2")
        assert pickle.loads(pickle.dumps(f)) is f


EXTRACT = ["extract", "extract_one", "extract_iter"]


@pypy_only
def test_exactly_the_per_pair_and_extract_functions_are_wrapped():
    wrapped = {n for n in _sorvane.__all__ if hasattr(getattr(_sorvane, n), "__wrapped__")}
    assert wrapped == set(PER_PAIR) | set(EXTRACT)
    for name in EXTRACT:
        f = getattr(_sorvane, name)
        for attr in ("__name__", "__qualname__", "__module__", "__doc__", "__text_signature__"):
            assert getattr(f, attr) == getattr(f.__wrapped__, attr), (name, attr)
        assert pickle.loads(pickle.dumps(f)) is f


def test_module_alone_has_the_wrappers_and_the_package_shares_them():
    code = ("import sys, _sorvane; assert 'sorvane' not in sys.modules; "
            "print(hasattr(_sorvane.levenshtein_distance, '__wrapped__'), _sorvane.levenshtein_distance('ab', 'b')); "
            "import sorvane; print(all(getattr(sorvane, n) is getattr(_sorvane, n) for n in _sorvane.__all__))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [str(PYPY), "1", "True"]


# Large number results are built by PyPy from the native arrays: lists that
# store their floats unboxed, with the values and order of the native road.
NUMBER_LISTS = [
    ("cdist", lambda: _sorvane.cdist(["abc", "b"], ["abc", "ab", "x"] * 400, "ratio", None)[0],
     [100.0, 80.0, 0.0] * 400 + [50.0, 66.66666666666667, 0.0] * 400, "FloatListStrategy"),
    ("cosine_similarity_matrix", lambda: _sorvane.cosine_similarity_matrix([[0.5, 2.0]], [[1.0, 0.25], [0.0], []])[0],
     [1.0, 0.0, -0.0], "FloatListStrategy"),
    ("get_batch_scores", lambda: _sorvane.BM25Index(["a b", "c"]).get_batch_scores(["c", ""])[1], [-0.0, -0.0],
     "FloatListStrategy"),
    ("get_scores", lambda: _sorvane.BM25Index(["a b", "c"]).get_scores("z"), [0.0, 0.0], "FloatListStrategy"),
    ("evaluate_filter_mask", lambda: _hybrid_mask(), [False, True, True], None),
]


def _hybrid_mask():
    index = _sorvane.HybridSearchIndex(["a", "b", "c"])
    index.set_metadata_json(['{"k": 1}', '{"k": 2}', '{"k": 3}'])
    return index.evaluate_filter_mask('["comparison", "k", ">=", 2]')


@pytest.mark.parametrize("name, call, expected, strategy", NUMBER_LISTS, ids=[r[0] for r in NUMBER_LISTS])
def test_number_lists(name, call, expected, strategy):
    got = call()
    assert type(got) is list and [(type(x), repr(x)) for x in got] == [(type(x), repr(x)) for x in expected]
    if PYPY and strategy:
        import __pypy__
        assert __pypy__.strategy(got) == strategy


@pytest.mark.parametrize("rows", [
    [[0.1, 2.5, -3.25], [1e300, -1e-300, 7.0]],       # narrowed to 32 bits, beyond range to infinities
    [[1, 2, 3], [4, 5.5, 2**40], []],                  # integers, integers with floats, an empty vector
    [[float("nan"), 1.0], [True, 2.0], [2**80, 1.0]],  # rows PyPy holds as objects: the native road
    [],
])
def test_vectors_read_by_pypy_as_by_the_native_conversion(rows):
    # Tuples always take the native conversion; lists of plain numbers are
    # packed by PyPy itself under PyPy.
    other = [[0.5, -1.0, 2.0, 3.0]]
    got = _sorvane.cosine_similarity_matrix(rows, other)
    native = _sorvane.cosine_similarity_matrix(tuple(tuple(r) for r in rows), tuple(tuple(r) for r in other))
    assert repr(got) == repr(native)
    assert repr(_sorvane.cosine_similarity_matrix(other, rows)) == repr(
        _sorvane.cosine_similarity_matrix(tuple(tuple(r) for r in other), tuple(tuple(r) for r in rows)))


# Long lists of texts: under PyPy the extract functions read a list that C
# code does not yet read in place through PyPy itself, a slice at a time.
# Whatever the road, the answer is the one for the same items in a tuple,
# which is always read in place.
def _long_lists():
    rng = random.Random(7)
    words = [random_text(rng, rng.randint(0, 12), "abcdefgh ") for _ in range(70_000)]
    odd = [Text("abcdef"), "", "<NA>", "abc def", "a" * 70]
    mixed = [w + "é東" if i % 5 == 0 else w for i, w in enumerate(words)]
    return [
        ("ascii", words + odd),
        ("non-ascii", mixed),
        ("bytes", [w.encode() for w in words]),
        ("a text with a NUL", words[:40_000] + ["ab\x00cd"] + words[:100]),
        ("a NUL at the end", words[:40_000] + ["abcd\x00"]),
        ("None among texts", words[:40_000] + [None, "abcdef"]),
        ("no texts here and there", [None if i in (0, 5, 66_000) else 2.5 if i == 65_535 else 7 if i == 69_999 else w
                                     for i, w in enumerate(words)] + [[], "abcdef", None]),
        ("a lone surrogate", words[:40_000] + ["ab\ud800cd", "abcdef"]),
        ("bytes and bytearray", [w.encode() for w in words[:40_000]] + [bytearray(b"abcdef"), b"abcdef"]),
        ("texts and bytes", words[:40_000] + [b"abcdef"]),
    ]


LONG_LISTS = _long_lists()
LONG_CALLS = [
    ("extract", {}),
    ("extract", {"limit": None}),
    ("extract", {"limit": 50, "score_cutoff": 70}),
    ("extract", {"limit": 0}),
    ("extract", {"score_cutoff": 101}),
    ("extract_one", {}),
    ("extract_iter", {"score_cutoff": 40}),
]
# Lists that PyPy reads itself; the others are read in place, as before.
PACKED = {"ascii", "non-ascii", "bytes", "None among texts", "no texts here and there"}


def _native(name):
    f = getattr(_sorvane, name)
    return getattr(f, "__wrapped__", f)


@pytest.mark.parametrize("name, items", LONG_LISTS, ids=[x[0] for x in LONG_LISTS])
def test_long_text_lists_read_as_in_place(name, items):
    # The answer for a tuple of the same items, read in place by the native function.
    in_place = tuple(items)
    scorers = ("ratio", "wratio", "token_set_ratio", "partial_ratio") if name == "ascii" else ("ratio", "wratio")
    calls = LONG_CALLS if name in PACKED else LONG_CALLS[:2]
    for query in ("abcdef", b"abc de"):
        for scorer in scorers:
            for fname, kwargs in calls:
                expected = repr(_native(fname)(query, in_place, scorer, None, **kwargs))
                lst = list(items)
                assert repr(getattr(_sorvane, fname)(query, lst, scorer, None, **kwargs)) == expected
                if PYPY and name in PACKED:
                    import __pypy__
                    assert __pypy__.strategy(lst) != "CPyListStrategy"
                if scorer != "ratio":
                    continue
                # Long tuples and dicts go as lists under PyPy: the same answer.
                assert repr(getattr(_sorvane, fname)(query, tuple(items), scorer, None, **kwargs)) == expected
                assert repr(getattr(_sorvane, fname)(query, choices=tuple(items), scorer_name=scorer,
                                                     scorer_obj=None, **kwargs)) == expected
                by_key = {f"k{i}": x for i, x in enumerate(items)}
                assert repr(getattr(_sorvane, fname)(query, by_key, scorer, None, **kwargs)) == expected


def test_long_dict_with_processor_still_gives_keys():
    by_key = {f"k{i}": w for i, w in enumerate(LONG_LISTS[0][1][:40_000])}
    got = _sorvane.extract("k12", by_key, "ratio", None, processor=lambda s: s, limit=1)
    assert got == [("k12", 100.0, 12)]


@pypy_only
def test_packed_result_of_slices_of_any_length():
    # A list whose length changed before its slices were taken (Python code
    # run between the length and the slicing) gives slices of other lengths.
    import _sorvane_cffi
    from _sorvane_ffi import ffi
    slice_len = _sorvane_cffi._TEXT_SLICE
    slices = [[f"a{i}" for i in range(slice_len)], [], ["b0", "b1"], [f"c{i}" for i in range(slice_len + 3)]]
    at = [0, slice_len - 1, slice_len, slice_len + 1, slice_len + 2, 2 * slice_len + 4]
    scores = ffi.new("double[]", [float(i) for i in range(len(at))])
    indices = ffi.new("int64_t[]", at)
    address = lambda p: int(ffi.cast("uintptr_t", p))  # noqa: E731
    got = _sorvane_cffi.packed_result((slices, [], [], False), address(scores), address(indices), len(at))
    assert got == [("a0", 0.0, at[0]), (f"a{slice_len - 1}", 1.0, at[1]), ("b0", 2.0, at[2]), ("b1", 3.0, at[3]),
                   ("c0", 4.0, at[4]), (f"c{slice_len + 2}", 5.0, at[5])]
