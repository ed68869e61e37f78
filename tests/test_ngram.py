import math
import random
from collections import Counter

import pytest

import _sorvane as m
from support import WIDTHS, Index


def reference(name, s1, s2, n=2):
    if len(s1) == 0 and len(s2) == 0:
        return 1.0
    if len(s1) < n or len(s2) < n or n == 0:
        return 0.0
    def grams(s):
        key = (lambda g: g) if isinstance(s, (str, bytes)) else tuple
        return Counter(key(s[i:i + n]) for i in range(len(s) - n + 1))

    c1, c2 = grams(s1), grams(s2)
    inter = sum((c1 & c2).values())
    t1, t2 = len(s1) - n + 1, len(s2) - n + 1
    if name == "jaccard":
        return inter / (t1 + t2 - inter)
    return float(2 * inter) / float(t1 + t2)


@pytest.mark.parametrize("a, b, n, jaccard, dice", [
    ("", "", 2, 1.0, 1.0),
    ("", "", 0, 1.0, 1.0),
    ("a", "a", 2, 0.0, 0.0),          # both shorter than n
    ("", "a", 2, 0.0, 0.0),
    ("abab", "ab", 2, 1 / 3, 0.5),    # ab twice and ba against ab once
    ("aaa", "aa", 2, 0.5, 2 / 3),
    ("night", "nacht", 2, 1 / 7, 0.25),
    ("abc", "abc", 3, 1.0, 1.0),
    ("abc", "abc", 4, 0.0, 0.0),
    ("abc", "abc", 0, 0.0, 0.0),
    ("abc", "", 0, 0.0, 0.0),
    ("abc", "abc", 1, 1.0, 1.0),
    (b"night", "nacht", 2, 1 / 7, 0.25),
    ("\xe9t\xe9t", "t\xe9t", 2, 2 / 3, 0.8),
    ([1, 2, 1, 2], [2, 1], 2, 1 / 3, 0.5),
    ([1, 2], [5, 2, 7], 2, 0.0, 0.0),  # packed at the width of the wider input: 5 is not 1 in two bits
])
def test_values(a, b, n, jaccard, dice):
    assert m.jaccard(a, b, n=n) == jaccard
    assert m.sorensen_dice(a, b, n=n) == dice
    assert m.jaccard(b, a, n=n) == jaccard


def test_default_n_is_two():
    assert m.jaccard("night", "nacht") == 1 / 7
    assert m.sorensen_dice(s1="night", s2="nacht") == 0.25


@pytest.mark.parametrize("width", sorted(WIDTHS))
def test_random_pairs_against_reference(width):
    rng = random.Random(len(width))
    conv = WIDTHS[width]
    for _ in range(300):
        a = "".join(rng.choice("abc") for _ in range(rng.randrange(30)))
        b = "".join(rng.choice("abc") for _ in range(rng.randrange(30)))
        x, y = conv(a), conv(b)
        n = rng.choice([0, 1, 2, 3, 4, 5, 8, 9, 12])
        for name in ("jaccard", "sorensen_dice"):
            assert getattr(m, name)(x, y, n=n) == reference(name, x, y, n), (name, x, y, n)


def test_long_windows_compare_elements_not_hashes():
    # The Thue-Morse word and its complement have equal polynomial hashes
    # modulo 2^64 for any odd base; as windows they still differ.
    tm = [bin(i).count("1") % 2 for i in range(4096)]
    a = "".join("ab"[t] for t in tm)
    b = "".join("ba"[t] for t in tm)
    assert m.jaccard(a, b, n=4096) == 0.0
    assert m.jaccard(a, a, n=4096) == 1.0
    assert m.sorensen_dice(a + b, b + a, n=4096) == reference("sorensen_dice", a + b, b + a, 4096)


@pytest.mark.parametrize("fn, a, b, cutoff, expected", [
    ("jaccard", "", "", 1.5, 0.0),
    ("jaccard", "", "", 1.0, 1.0),
    ("jaccard", "abab", "ab", 0.5, 0.0),
    ("jaccard", "abab", "ab", 1 / 3, 1 / 3),
    ("sorensen_dice", "abab", "ab", 0.5, 0.5),
    ("sorensen_dice", "abab", "ab", math.nan, 0.5),
    ("sorensen_dice", "abab", "ab", 1, 0.0),
])
def test_cutoffs(fn, a, b, cutoff, expected):
    assert getattr(m, fn)(a, b, score_cutoff=cutoff) == expected


def test_mismatched_kinds():
    for a, b in [("abc", "ab\xe9"), ("", []), ("\xe9", [233])]:
        for fn in (m.jaccard, m.sorensen_dice):
            with pytest.raises(ValueError, match="^Mismatched sequence types$"):
                fn(a, b)
    assert m.jaccard(b"abc", "abc") == 1.0


def test_arguments():
    assert m.jaccard("abc", "abc", n=Index(3)) == 1.0
    assert m.jaccard("abc", "abc", n=True) == 1.0
    with pytest.raises(OverflowError):
        m.jaccard("a", "b", n=-1)
    with pytest.raises(OverflowError):
        m.jaccard("a", "b", n=2**64)
    assert m.jaccard("ab", "ab", n=2**64 - 1) == 0.0
    with pytest.raises(TypeError, match="^argument 'n': "):
        m.jaccard("a", "b", n=2.0)
    with pytest.raises(TypeError, match="^argument 'n': "):
        m.jaccard("a", "b", n=None)
    with pytest.raises(TypeError, match="^argument 'score_cutoff': "):
        m.sorensen_dice("a", "b", score_cutoff="x")
    for bad in (None, 3):
        with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
            m.jaccard("a", bad)
    with pytest.raises(TypeError):
        m.jaccard("a", "b", 2)
    assert m.jaccard("AB", "ab", processor=str.lower) == 1.0
    with pytest.raises(ZeroDivisionError):
        m.jaccard("a", "b", processor=lambda x: 1 / 0)


def test_signatures():
    for name in ("sorensen_dice", "jaccard"):
        assert getattr(m, name).__text_signature__ == "(s1, s2, *, n=2, processor=None, score_cutoff=None)"
