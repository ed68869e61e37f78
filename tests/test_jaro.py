import math
import random

import pytest

import _sorvane as m
from reference import jaro_similarity as ref_jaro, jaro_winkler_similarity as ref_jaro_winkler
from support import WIDTHS, mutate, random_text

JARO_KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")


@pytest.mark.parametrize("a, b, jaro, jw", [
    ("MARTHA", "MARHTA", 0.9444444444444445, 0.9611111111111111),
    ("DWAYNE", "DUANE", 0.8222222222222223, 0.8400000000000001),
    ("DIXON", "DICKSONX", 0.7666666666666666, 0.8133333333333332),
    ("abcdefgh", "abcdefgx", 0.9166666666666666, 0.95),
    ("abcxyz", "abcqrs", 0.6666666666666666, 0.6666666666666666),
    ("ab", "ba", 0.0, 0.0),
    ("", "", 1.0, 1.0),
    ("", "abc", 0.0, 0.0),
    ("abc", "", 0.0, 0.0),
    ("abc", "xyz", 0.0, 0.0),
    ("abc", "abc", 1.0, 1.0),
    ("abc", ["a", "b", "c"], 1.0, 1.0),
    ("\xe9t\xe9", b"\xe9t\xe9", 1.0, 1.0),
    ("abc", [97, 98, 99], 1.0, 1.0),
])
def test_values(a, b, jaro, jw):
    assert m.jaro_similarity(a, b) == jaro
    assert m.jaro_normalized_similarity(a, b) == jaro
    assert m.jaro_distance(a, b) == 1.0 - jaro
    assert m.jaro_normalized_distance(a, b) == 1.0 - jaro
    assert m.jaro_winkler_similarity(a, b) == jw
    assert m.jaro_winkler_normalized_similarity(a, b) == jw
    assert m.jaro_winkler_distance(a, b) == 1.0 - jw
    assert m.jaro_winkler_normalized_distance(a, b) == 1.0 - jw


def test_distances_of_martha():
    assert m.jaro_distance("MARTHA", "MARHTA") == 0.05555555555555547
    assert m.jaro_winkler_distance("MARTHA", "MARHTA") == 0.03888888888888886


JARO_MARTHA = 0.9444444444444445
JARO_XARTHA = 0.888888888888889


@pytest.mark.parametrize("a, b, weight, expected", [
    ("MARTHA", "MARHTA", 0, JARO_MARTHA),
    ("MARTHA", "MARHTA", 0.0, JARO_MARTHA),
    ("MARTHA", "MARHTA", 1.0, 1.0),
    ("MARTHA", "MARHTA", -1.0, 0.7777777777777781),
    ("abc", "abd", -1.0, 0.33333333333333304),
    ("abcdx", "abcdy", 0.25, 1.0),
    ("MARTHA", "MARHTA", math.inf, 1.0),
    ("MARTHA", "MARHTA", -math.inf, -math.inf),
    ("MARTHA", "MARHTA", 1e308, 1.0),
    # a NaN weight that enters the bonus gives NaN, never the cap
    ("MARTHA", "MARHTA", math.nan, math.nan),
    ("abc", "abd", math.nan, math.nan),
    # no common prefix: no bonus, whatever the weight (0 x inf is NaN)
    ("xARTHA", "MARTHA", math.inf, JARO_XARTHA),
    ("xARTHA", "MARTHA", -math.inf, JARO_XARTHA),
    ("xARTHA", "MARTHA", math.nan, JARO_XARTHA),
    # a Jaro value of 1 leaves nothing to gain, whatever the weight
    ("MARTHA", "MARTHA", math.inf, 1.0),
    ("MARTHA", "MARTHA", math.nan, 1.0),
    # below 0.7 the weight plays no part, not even a NaN
    ("abcxyz", "abcqrs", math.nan, 0.6666666666666666),
    ("abcxyz", "abcqrs", 1.0, 0.6666666666666666),
])
def test_prefix_weight(a, b, weight, expected):
    def same(x, y):
        return math.isnan(x) if math.isnan(y) else x == y
    assert m.jaro_similarity("xARTHA", "MARTHA") == JARO_XARTHA
    for kind in ("similarity", "normalized_similarity", "distance", "normalized_distance"):
        fn = getattr(m, "jaro_winkler_" + kind)
        want = 1.0 - expected if "distance" in kind else expected
        assert same(fn(a, b, prefix_weight=weight), want), kind
        if math.isnan(want):
            # a cutoff neither hides a NaN nor turns it into a perfect score
            assert math.isnan(fn(a, b, prefix_weight=weight, score_cutoff=0.5)), kind


def test_negative_weight_leaves_the_unit_range():
    s = m.jaro_winkler_similarity("abcd", "abce", prefix_weight=-5.0)
    assert s == ref_jaro_winkler("abcd", "abce", -5.0) and s < 0.0
    assert m.jaro_winkler_distance("abcd", "abce", prefix_weight=-5.0) == 1.0 - s > 1.0
    # identical inputs keep 1.0: the bonus is scaled by 1 - 1.0
    assert m.jaro_winkler_similarity("abcd", "abcd", prefix_weight=-5.0) == 1.0


def test_prefix_weight_errors():
    for k in JARO_KINDS:
        fn = getattr(m, f"jaro_winkler_{k}")
        with pytest.raises(TypeError, match="argument 'prefix_weight'"):
            fn("a", "b", prefix_weight=None)
        with pytest.raises(TypeError, match="argument 'prefix_weight'"):
            fn("a", "b", prefix_weight="0.1")
        # read before the missing-input test
        with pytest.raises(TypeError, match="argument 'prefix_weight'"):
            fn(None, "b", prefix_weight=None)
    with pytest.raises(TypeError):
        m.jaro_similarity("a", "b", prefix_weight=0.1)


@pytest.mark.parametrize("fam", ["jaro", "jaro_winkler"])
@pytest.mark.parametrize("kind, cutoff, expected", [
    ("similarity", 0.95, 0.0),
    ("similarity", 0.9, 0.9444444444444445),
    ("similarity", 0.9444444444444445, 0.9444444444444445),
    ("similarity", math.nan, 0.9444444444444445),
    ("normalized_similarity", 0.95, 0.0),
    ("distance", 0.05, 1.0),
    ("distance", 0.06, 0.05555555555555547),
    ("distance", 0.05555555555555547, 0.05555555555555547),
    ("distance", math.nan, 0.05555555555555547),
    ("normalized_distance", 0.05, 1.0),
    ("normalized_distance", 0.06, 0.05555555555555547),
])
def test_cutoffs(fam, kind, cutoff, expected):
    kw = {"prefix_weight": 0} if fam == "jaro_winkler" else {}
    assert getattr(m, f"{fam}_{kind}")("MARTHA", "MARHTA", score_cutoff=cutoff, **kw) == expected


def test_integer_cutoff_and_errors():
    assert m.jaro_similarity("MARTHA", "MARHTA", score_cutoff=1) == 0.0
    assert m.jaro_distance("MARTHA", "MARHTA", score_cutoff=0) == 1.0
    with pytest.raises(TypeError, match="argument 'score_cutoff'"):
        m.jaro_similarity("a", "b", score_cutoff="x")


@pytest.mark.parametrize("missing", [None, math.nan, float("nan")])
def test_missing_input(missing):
    def proc(x):
        raise AssertionError("called")

    expected = {"distance": 0.0, "similarity": 0.0, "normalized_distance": 1.0, "normalized_similarity": 0.0}
    for fam in ("jaro", "jaro_winkler"):
        for k, v in expected.items():
            fn = getattr(m, f"{fam}_{k}")
            for args in ((missing, "abc"), ("abc", missing)):
                got = fn(*args, processor=proc)
                assert got == v and type(got) is float


def test_processor_and_conversion_errors():
    assert m.jaro_similarity("abc", "ABC", processor=str.lower) == 1.0
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.jaro_similarity("abc", 5)
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        m.jaro_winkler_similarity("abc", "x", processor=lambda s: None)
    with pytest.raises(ZeroDivisionError):
        m.jaro_distance("abc", "x", processor=lambda s: 1 / 0)
    with pytest.raises(TypeError):
        m.jaro_similarity([[1]], "a")


def test_signatures():
    for fam, opt in (("jaro", ""), ("jaro_winkler", "prefix_weight=0.1, ")):
        for k in JARO_KINDS:
            fn = getattr(m, f"{fam}_{k}")
            assert fn.__name__ == f"{fam}_{k}"
            assert fn.__text_signature__ == f"(s1, s2, *, {opt}processor=None, score_cutoff=None)"


def test_keyword_inputs_and_keyword_only_options():
    assert m.jaro_similarity(s1="MARTHA", s2="MARHTA") == 0.9444444444444445
    with pytest.raises(TypeError):
        m.jaro_winkler_similarity("a", "b", 0.1)


@pytest.mark.parametrize("width", WIDTHS)
def test_random_against_reference(width):
    rng = random.Random(f"jaro-{width}")
    conv = WIDTHS[width]
    for _ in range(400):
        # lengths on both sides of 64, where the kernel changes its layout
        n = rng.choice([rng.randrange(0, 12), rng.randrange(50, 80), rng.randrange(100, 300), 64, 128, 192])
        alphabet = rng.choice(["ab", "abcd", "abcdefghij"])
        a = random_text(rng, n, alphabet)
        b = mutate(rng, a, rng.randrange(0, max(1, n // 3 + 2)), alphabet)
        if rng.random() < 0.2:
            b = random_text(rng, rng.randrange(0, 150), alphabet)
        x, y = conv(a), conv(b)
        assert m.jaro_similarity(x, y) == ref_jaro(x, y), (x, y)
        assert m.jaro_winkler_similarity(x, y) == ref_jaro_winkler(x, y), (x, y)
        w = rng.choice([0.0, 0.25, -0.3])
        assert m.jaro_winkler_similarity(x, y, prefix_weight=w) == ref_jaro_winkler(x, y, w), (x, y)


def test_widened_pairs_match_reference():
    rng = random.Random("jaro-mixed")
    for _ in range(100):
        a = random_text(rng, rng.randrange(0, 90), "abc\xe9")
        b = mutate(rng, a, rng.randrange(0, 6), "abc\xe9")
        ref = ref_jaro(a, b)
        assert m.jaro_similarity(a, list(b)) == ref
        assert m.jaro_similarity(a.encode("latin-1"), b) == ref
        assert m.jaro_similarity([ord(c) for c in a], b.encode("latin-1")) == ref
