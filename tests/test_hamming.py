import math
import random

import pytest

import _sorvane as m
from reference import hamming_distance as ref_hamming
from support import Index, WIDTHS, mutate, random_text

KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")


@pytest.mark.parametrize("a, b, expected", [
    ("karolin", "kathrin", (3, 4, 0.42857142857142855, 0.5714285714285714)),
    ("abc", "abcde", (2, 3, 0.4, 0.6)),
    ("abc", "xbcde", (3, 2, 0.6, 0.4)),
    ("", "abc", (3, 0, 1.0, 0.0)),
    ("abc", "", (3, 0, 1.0, 0.0)),
    ("", "", (0, 0, 0.0, 1.0)),
    ("abc", "abd", (1, 2, 1 / 3, 0.6666666666666667)),
    (b"ab", ["a", "b"], (0, 2, 0.0, 1.0)),
    ("\xe9t\xe9", b"\xe9t\xe8", (1, 2, 1 / 3, 0.6666666666666667)),
    ("abc", [97, 98, 99], (0, 3, 0.0, 1.0)),
    ([1, 2, 3], [1, 5, 3, 4], (2, 2, 0.5, 0.5)),
])
def test_values(a, b, expected):
    got = tuple(getattr(m, f"hamming_{k}")(a, b) for k in KINDS)
    assert got == expected
    assert [type(v) for v in got] == [int, int, float, float]
    if len(a) == len(b):
        assert tuple(getattr(m, f"hamming_{k}")(a, b, pad=False) for k in KINDS) == expected


def test_pad_false_rejects_different_lengths():
    for k in KINDS:
        fn = getattr(m, f"hamming_{k}")
        with pytest.raises(ValueError, match=r"^Sequences are not the same length\.$"):
            fn("abc", "abcde", pad=False)
    assert m.hamming_distance("", "", pad=False) == 0
    assert m.hamming_distance("abc", "abd", pad=True) == 1


def test_length_check_follows_missing_input_processor_and_conversion():
    assert m.hamming_distance(None, "abc", pad=False) == 0
    assert m.hamming_normalized_distance("abc", math.nan, pad=False) == 1.0
    # the processor decides the lengths compared
    assert m.hamming_distance("abc", "abcde", pad=False, processor=lambda s: s[:3]) == 0
    with pytest.raises(ValueError, match="not the same length"):
        m.hamming_distance("abc", "abd", pad=False, processor=lambda s: s if s == "abc" else s + "!")
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.hamming_distance("abc", 5, pad=False)
    # same length after conversion: a non-ASCII text counts characters
    assert m.hamming_distance("\xe9\xe9", b"ab", pad=False) == 2


@pytest.mark.parametrize("pad", [None, 0, 1, "yes", 1.0])
def test_pad_must_be_bool(pad):
    for k in KINDS:
        with pytest.raises(TypeError, match="argument 'pad'"):
            getattr(m, f"hamming_{k}")("a", "b", pad=pad)
    # read before the missing-input test
    with pytest.raises(TypeError, match="argument 'pad'"):
        m.hamming_distance(None, "b", pad=pad)


@pytest.mark.parametrize("fn, a, b, cutoff, expected", [
    (m.hamming_distance, "ab", "cd", 1, 2),
    (m.hamming_distance, "ab", "cd", 2, 2),
    (m.hamming_distance, "ab", "cd", 0, 1),
    (m.hamming_distance, "abcd", "wxyz", 2**64 - 1, 4),
    (m.hamming_distance, "ab", "cd", Index(1), 2),
    (m.hamming_distance, "ab", "cd", True, 2),
    (m.hamming_normalized_distance, "ab", "cd", 0.5, 1.0),
    (m.hamming_normalized_distance, "abcd", "abxy", 0.5, 0.5),
    (m.hamming_normalized_distance, "abcd", "abxy", 0.4, 1.0),
    (m.hamming_normalized_distance, "abcd", "abxy", math.nan, 0.5),
    (m.hamming_normalized_similarity, "abcd", "abxy", 0.5, 0.5),
    (m.hamming_normalized_similarity, "abcd", "abxy", 0.6, 0.0),
    (m.hamming_normalized_similarity, "abcd", "abxy", math.nan, 0.5),
    (m.hamming_normalized_similarity, "abc", "xbcde", 0.4, 0.4),
    (m.hamming_normalized_similarity, "abc", "xbcde", 1, 0.0),
    # the integer similarity validates its cutoff but does not apply it
    (m.hamming_similarity, "karolin", "kathrin", 10, 4),
])
def test_cutoffs(fn, a, b, cutoff, expected):
    assert fn(a, b, score_cutoff=cutoff) == expected


def test_cutoff_errors():
    with pytest.raises(OverflowError):
        m.hamming_distance("a", "b", score_cutoff=-1)
    with pytest.raises(OverflowError):
        m.hamming_distance(None, "b", score_cutoff=2**64)
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        m.hamming_distance("a", "b", score_cutoff=1.5)
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        m.hamming_normalized_distance("a", "b", score_cutoff="x")


def test_missing_input_skips_processor():
    def proc(x):
        raise AssertionError("called")

    expected = {"distance": 0, "similarity": 0, "normalized_distance": 1.0, "normalized_similarity": 0.0}
    for k, v in expected.items():
        fn = getattr(m, f"hamming_{k}")
        for args in ((None, "abc"), ("abc", math.nan)):
            got = fn(*args, processor=proc)
            assert got == v and type(got) is type(v)


def test_signatures():
    for k in KINDS:
        fn = getattr(m, f"hamming_{k}")
        assert fn.__name__ == f"hamming_{k}"
        assert fn.__text_signature__ == "(s1, s2, *, pad=True, processor=None, score_cutoff=None)"
    assert m.hamming_distance(s1="abcd", s2="abed") == 1
    with pytest.raises(TypeError):
        m.hamming_distance("abc", "abc", True)


@pytest.mark.parametrize("width", WIDTHS)
def test_random_against_reference(width):
    rng = random.Random(f"hamming-{width}")
    conv = WIDTHS[width]
    for _ in range(300):
        a = random_text(rng, rng.randrange(0, 200), "abcd")
        b = mutate(rng, a, rng.randrange(0, 8), "abcd") if rng.random() < 0.5 else \
            "".join(c if rng.random() < 0.7 else rng.choice("abcd") for c in a)
        x, y = conv(a), conv(b)
        d = ref_hamming(x, y)
        n = max(len(x), len(y))
        assert m.hamming_distance(x, y) == d
        assert m.hamming_similarity(x, y) == n - d
        assert m.hamming_normalized_distance(x, y) == (d / n if n else 0.0)
        assert m.hamming_normalized_similarity(x, y) == (1 - d / n if n else 1.0)
        if len(x) == len(y):
            assert m.hamming_distance(x, y, pad=False) == d
