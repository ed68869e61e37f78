import math
import random

import pytest

import _sorvane as m
from reference import gotoh_cost
from support import WIDTHS

MAX = 2**64 - 1
FUNCS = ("gotoh_distance", "gotoh_similarity", "gotoh_normalized_distance", "gotoh_normalized_similarity")


def hundredths(v):
    x = v * 100.0
    if not x > 0:
        return 0
    return MAX if x >= 2.0**64 else int(x)


def reference_raw(s1, s2, open_, extend):
    """The exact cost; sums that pass 2^64 - 1 stay there."""
    n, m_ = len(s1), len(s2)
    if n == 0 and m_ == 0:
        return 0, 0
    if n == 0 or m_ == 0:
        v = min(open_ + extend * (n + m_), MAX)
        return v, v
    dist = gotoh_cost(s1, s2, open_, extend)
    d = abs(n - m_)
    a = 100 * min(n, m_) + (open_ + extend * d if d else 0)
    b = 2 * open_ + extend * (n + m_)
    return min(dist, MAX), min(max(dist, min(a, b)), MAX)


def reference(name, s1, s2, open_penalty=1.0, extend_penalty=0.5):
    dist, mx = reference_raw(s1, s2, hundredths(open_penalty), hundredths(extend_penalty))
    if name == "gotoh_distance":
        return float(dist) / 100
    if name == "gotoh_similarity":
        return 0.0 if mx == 0 else (float(mx) - float(dist)) / 100
    if name == "gotoh_normalized_distance":
        return 0.0 if mx == 0 else float(dist) / float(mx)
    return 1.0 if mx == 0 else 1.0 - float(dist) / float(mx)


@pytest.mark.parametrize("a, b, expected", [
    ("", "", (0.0, 0.0, 0.0, 1.0)),
    ("", "abc", (2.5, 0.0, 1.0, 0.0)),
    ("abc", "", (2.5, 0.0, 1.0, 0.0)),
    ("abc", "abc", (0.0, 3.0, 0.0, 1.0)),
    ("abc", "abd", (1.0, 2.0, 1 / 3, 1 - 1 / 3)),
    ("abcdef", "abf", (2.5, 3.0, 2.5 / 5.5, 1 - 2.5 / 5.5)),   # one gap of three; maximum 5.5
    ("ab", "axxb", (2.0, 2.0, 0.5, 0.5)),                     # one gap of two; maximum 4.0
    (b"abc", "abd", (1.0, 2.0, 1 / 3, 1 - 1 / 3)),
    ("\xe9t\xe9", "\xe9t\xe8", (1.0, 2.0, 1 / 3, 1 - 1 / 3)),
    ([1, 2, 3], (1, 2, 4), (1.0, 2.0, 1 / 3, 1 - 1 / 3)),
])
def test_values(a, b, expected):
    got = tuple(getattr(m, f)(a, b) for f in FUNCS)
    assert got == expected
    assert all(type(v) is float for v in got)


@pytest.mark.parametrize("a, b, opts, expected", [
    ("ab", "axxb", {"open_penalty": 0.29}, 1.28),          # 0.29 * 100.0 is just below 29
    ("ab", "axxb", {"open_penalty": 2, "extend_penalty": 1}, 4.0),
    ("ab", "axxb", {"open_penalty": -1.0}, 1.0),            # negative counts as 0
    ("ab", "axxb", {"extend_penalty": math.nan}, 1.0),      # NaN too
    ("abcdef", "xyz", {"open_penalty": 0, "extend_penalty": 0}, 0.0),
])
def test_penalties(a, b, opts, expected):
    assert m.gotoh_distance(a, b, **opts) == expected


def test_zero_penalties_make_everything_equal():
    for a, b in [("abc", "xyz"), ("a", "bcdefg"), ([1, 2], [3])]:
        assert m.gotoh_distance(a, b, open_penalty=0, extend_penalty=0) == 0.0
        assert m.gotoh_normalized_similarity(a, b, open_penalty=0.0, extend_penalty=-3) == 1.0


@pytest.mark.parametrize("fn, a, b, cutoff, expected", [
    ("gotoh_distance", "abcdef", "abf", 1.0, 2.0),          # c + 1.0
    ("gotoh_distance", "abcdef", "abf", 3.0, 2.5),
    ("gotoh_distance", "abcdef", "abf", 2.5, 2.5),          # equal passes
    ("gotoh_distance", "abcdef", "abf", math.nan, 2.5),
    ("gotoh_similarity", "abcdef", "abf", 3.5, 0.0),
    ("gotoh_similarity", "abcdef", "abf", 3.0, 3.0),
    ("gotoh_normalized_distance", "ab", "axxb", 0.4, 1.0),
    ("gotoh_normalized_distance", "ab", "axxb", 0.5, 0.5),
    ("gotoh_normalized_similarity", "ab", "axxb", 0.6, 0.0),
    ("gotoh_normalized_similarity", "ab", "axxb", 0.5, 0.5),
    ("gotoh_normalized_similarity", "", "", 1.5, 0.0),
    ("gotoh_normalized_similarity", "", "", math.nan, 1.0),
    ("gotoh_similarity", "", "", 1, 0.0),
])
def test_cutoffs(fn, a, b, cutoff, expected):
    assert getattr(m, fn)(a, b, score_cutoff=cutoff) == expected


@pytest.mark.parametrize("width", sorted(WIDTHS))
def test_random_pairs_against_reference(width):
    rng = random.Random(hash(width) & 0xffff)
    conv = WIDTHS[width]
    penalties = [(1.0, 0.5), (0.0, 0.0), (0.29, 1.7), (3.0, 0.1), (0.5, 2.0)]
    for _ in range(120):
        a = "".join(rng.choice("abcd") for _ in range(rng.randrange(9)))
        b = "".join(rng.choice("abcd") for _ in range(rng.randrange(9)))
        x, y = conv(a), conv(b)
        if type(x) is not type(y):   # a text of one kind only where both are texts
            continue
        op, ex = rng.choice(penalties)
        for f in FUNCS:
            assert getattr(m, f)(x, y, open_penalty=op, extend_penalty=ex) == reference(f, x, y, op, ex), (f, x, y)


@pytest.mark.parametrize("op, ex", [(1.7e17, 1e17), (1e300, 0.5), (1.0, 1e300), (1e300, 1e300), (9e16, 9e16)])
def test_huge_penalties_saturate(op, ex):
    # Sums beyond 2^64 - 1 stay there instead of wrapping into small costs.
    for a, b in [("abcdef", "abf"), ("ab", "axxb"), ("", "abc"), ("abc", "xyz"), ("aaaa", "a")]:
        for f in FUNCS:
            assert getattr(m, f)(a, b, open_penalty=op, extend_penalty=ex) == reference(f, a, b, op, ex), (f, a, b)
    assert m.gotoh_distance("", "abc", open_penalty=op, extend_penalty=ex) >= m.gotoh_distance(
        "", "a", open_penalty=op, extend_penalty=ex)


def test_mismatched_kinds():
    for a, b in [("abc", "ab\xe9"), ("", []), (b"", []), ("\xe9", [233]), (b"ab", ["a", "b"])]:
        for f in FUNCS:
            with pytest.raises(ValueError, match="^Mismatched sequence types$"):
                getattr(m, f)(a, b)
    assert m.gotoh_distance(b"abc", "abc") == 0.0
    assert m.gotoh_distance(bytearray(b"ab"), [97, 98]) == 0.0   # both hashed items


def test_processor():
    calls = []

    def proc(x):
        calls.append(x)
        return x.upper()

    assert m.gotoh_distance("abc", "ABC", processor=proc) == 0.0
    assert calls == ["abc", "ABC"]
    assert m.gotoh_distance("abc", "ABC", processor=None) == 3.0

    def boom(x):
        raise KeyError("no")

    with pytest.raises(KeyError):
        m.gotoh_similarity("a", "b", processor=boom)


def test_errors():
    # No missing-input rule: None fails in the conversion.
    for bad in (None, 5, math.nan):
        with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
            m.gotoh_distance(bad, "abc")
    with pytest.raises(TypeError, match="^argument 'open_penalty': "):
        m.gotoh_distance("a", "b", open_penalty=None)
    with pytest.raises(TypeError, match="^argument 'extend_penalty': "):
        m.gotoh_distance("a", "b", extend_penalty="x")
    with pytest.raises(TypeError, match="^argument 'score_cutoff': "):
        m.gotoh_normalized_distance("a", "b", score_cutoff="x")
    # Options are read before the inputs are touched.
    with pytest.raises(TypeError, match="^argument 'open_penalty': "):
        m.gotoh_distance(None, "b", open_penalty=[], processor=lambda x: 1 / 0)
    with pytest.raises(TypeError):
        m.gotoh_distance("a", "b", 1.0)       # options are keyword-only
    with pytest.raises(TypeError):
        m.gotoh_distance("a", "b", weights=None)
    assert m.gotoh_distance(s1="ab", s2="axxb") == 2.0


def test_signatures():
    for f in FUNCS:
        assert getattr(m, f).__text_signature__ == (
            "(s1, s2, *, open_penalty=1.0, extend_penalty=0.5, processor=None, score_cutoff=None)")


def test_long_inputs():
    rng = random.Random(3)
    a = "".join(rng.choice("acgt") for _ in range(300))
    b = "".join(rng.choice("acgt") for _ in range(200))
    assert m.gotoh_distance(a, b) == reference("gotoh_distance", a, b)
    assert m.gotoh_distance(a, a) == 0.0
