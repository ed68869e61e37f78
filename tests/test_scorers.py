"""The ratio scorers: worked values, the frame (arguments, missing input,
processor, cutoff), the whitespace tokens, and the scorers against a plain
reference on random inputs."""
import math
import random

import pytest

import _sorvane as m
import reference as ref

NAN = float("nan")
SCORERS = ["fuzz_ratio", "fuzz_qratio", "fuzz_wratio", "fuzz_partial_ratio", "fuzz_token_sort_ratio",
           "fuzz_token_set_ratio", "fuzz_token_ratio", "fuzz_partial_token_sort_ratio",
           "fuzz_partial_token_set_ratio", "fuzz_partial_token_ratio"]


def call(name, a, b, **kw):
    return getattr(m, name)(a, b, **kw)


# ---------------------------------------------------------------------------
# Worked values.

@pytest.mark.parametrize("name, a, b, expected", [
    ("fuzz_ratio", "", "", 100.0),
    ("fuzz_qratio", "", "", 0.0),
    ("fuzz_ratio", "", "a", 0.0),
    ("fuzz_qratio", "", "a", 0.0),
    ("fuzz_ratio", "abc", "abd", 200 / 3),
    ("fuzz_ratio", b"abc", "abc", 100.0),
    ("fuzz_ratio", "abc", ["a", "b", "c"], 100.0),
    ("fuzz_token_sort_ratio", "b a", "a b", 100.0),
    ("fuzz_token_set_ratio", "b a", "a b", 100.0),
    ("fuzz_token_ratio", "b a", "a b", 100.0),
    ("fuzz_token_sort_ratio", "", "   ", 100.0),
    ("fuzz_token_set_ratio", "", "   ", 0.0),
    ("fuzz_token_ratio", "", "   ", 100.0),
    ("fuzz_token_sort_ratio", "", "abc", 0.0),
    ("fuzz_token_set_ratio", "", "abc", 0.0),
    ("fuzz_token_ratio", "", "abc", 0.0),
    ("fuzz_token_sort_ratio", "a a", "a", 50.0),
    ("fuzz_token_set_ratio", "a a", "a", 100.0),
    ("fuzz_token_set_ratio", "a b", "a b c", 100.0),
    ("fuzz_partial_ratio", "", "", 100.0),
    ("fuzz_partial_ratio", "", "ab", 0.0),
    ("fuzz_partial_ratio", "abc", "xxabcxx", 100.0),
    ("fuzz_partial_ratio", "ab", "bxx", 200 / 3),
    ("fuzz_partial_ratio", b"ab", b"bxx", 200 / 3),
    ("fuzz_partial_ratio", ["a", "b"], ["b", "x", "x"], 200 / 3),
    ("fuzz_partial_ratio", "bba", "cbc", 50.0),
    ("fuzz_partial_ratio", "cbc", "bba", 50.0),
    ("fuzz_partial_token_sort_ratio", "bba", "cbc", 40.0),
    ("fuzz_partial_token_sort_ratio", "cbc", "bba", 50.0),
    ("fuzz_partial_token_set_ratio", "a x", "a y", 100.0),
    ("fuzz_partial_token_set_ratio", " ", "", 0.0),
    ("fuzz_partial_token_ratio", " ", "", 100.0),
    ("fuzz_wratio", "", "", 0.0),
    ("fuzz_wratio", "", "abc", 0.0),
    ("fuzz_wratio", "abc", "abc", 100.0),
    ("fuzz_wratio", "new york mets", "mets new york", 95.0),
    ("fuzz_wratio", "abc", "xxabcxx", 90.0),
    ("fuzz_wratio", "ab", "x" * 16 + "ab", 60.0),
    ("fuzz_wratio", "ab", "abx", 90.0),                 # length ratio 1.5: partial branch, scale 0.9
    ("fuzz_wratio", "ab", "x" * 14 + "ab", 90.0),       # length ratio 8.0: scale 0.9
    # repeated tokens: the keys, and the distinct tokens joined
    ("fuzz_partial_token_ratio", "a a b", "c d", max(ref.partial_str(list(b"a a b"), list(b"c d")),
                                                     ref.partial_str(list(b"a b"), list(b"c d")))),
])
def test_worked_values(name, a, b, expected):
    assert call(name, a, b) == expected


@pytest.mark.parametrize("a, b, expected", [
    ("abc", "xxabcxx", (100.0, 0, 3, 2, 5)),
    ("xxabcxx", "abc", (100.0, 2, 5, 0, 3)),
    ("bba", "cbc", (50.0, 0, 1, 0, 3)),
    # The prefix window "df" ties the best full window "dfcxxf": it comes first, so it wins.
    ("aedcfb", "dfcxxfx", (50.0, 0, 6, 0, 2)),
    ("", "", (100.0, 0, 0, 0, 0)),
    ("", "ab", (0.0, 0, 0, 0, 0)),
])
def test_alignment_values(a, b, expected):
    assert tuple(m.fuzz_partial_ratio_alignment(a, b)) == expected


def test_alignment_cutoff_and_missing():
    assert m.fuzz_partial_ratio_alignment("", "ab", score_cutoff=1) is None
    assert m.fuzz_partial_ratio_alignment("", "ab", score_cutoff=0) is not None
    assert m.fuzz_partial_ratio_alignment("abc", "abd", score_cutoff=NAN) is not None
    assert m.fuzz_partial_ratio_alignment(None, "ab") is None
    assert m.fuzz_partial_ratio_alignment("ab", NAN) is None
    r = m.fuzz_partial_ratio_alignment("bba", "cbc", score_cutoff=50)
    assert tuple(r) == (50.0, 0, 1, 0, 3)
    assert m.fuzz_partial_ratio_alignment("bba", "cbc", score_cutoff=50.000001) is None


# ---------------------------------------------------------------------------
# The frame.

def test_signatures():
    for name in SCORERS + ["fuzz_partial_ratio_alignment"]:
        fn = getattr(m, name)
        assert fn.__text_signature__ == "(s1, s2, *, processor=None, score_cutoff=None)"
        assert fn.__doc__ in ("", None) or "--" not in fn.__doc__


@pytest.mark.parametrize("name", SCORERS + ["fuzz_partial_ratio_alignment"])
def test_argument_errors(name):
    fn = getattr(m, name)
    with pytest.raises(TypeError):
        fn("a")
    with pytest.raises(TypeError):
        fn("a", "b", None)                     # processor is keyword-only
    with pytest.raises(TypeError):
        fn("a", "b", cutoff=3)
    with pytest.raises(TypeError, match="score_cutoff"):
        fn("a", "b", score_cutoff="50")
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        fn(1, "b")
    with pytest.raises(TypeError, match="expected str, bytes, or sequence"):
        fn("a", "b", processor=lambda s: 5)
    assert fn(s1="abc", s2="abc") == fn("abc", "abc")


@pytest.mark.parametrize("name", SCORERS)
def test_missing_input(name):
    calls = []

    def proc(s):
        calls.append(s)
        return s

    for a, b in [(None, "abc"), ("abc", None), (NAN, "abc"), ("<NA>", "abc"), (None, None)]:
        assert call(name, a, b, processor=proc, score_cutoff=50) == 0.0
        assert call(name, a, b) == 0.0
    assert calls == []


@pytest.mark.parametrize("name", SCORERS)
def test_processor_order_and_errors(name):
    calls = []

    def proc(s):
        calls.append(s)
        return s.upper()

    assert call(name, "Abc d", "aBC d", processor=proc) == call(name, "ABC D", "ABC D")
    assert calls == ["Abc d", "aBC d"]

    seen = []

    def failing(s):
        seen.append(s)
        raise KeyError("boom")

    with pytest.raises(KeyError):
        call(name, "x", "y", processor=failing)
    assert seen == ["x"]                       # s2 is not processed after a failure on s1


@pytest.mark.parametrize("name", SCORERS)
def test_cutoff_boundary(name):
    rng = random.Random(name)
    pairs = [("abcd", "abcdxy"), ("new york mets", "mets new york"), ("ab cd", "cd xyz ab"),
             ("abc", "xxabcxx"), ("hello world", "world hello there")]
    for _ in range(20):
        pairs.append(("".join(rng.choice("ab c") for _ in range(rng.randint(1, 12))),
                      "".join(rng.choice("ab c") for _ in range(rng.randint(1, 12)))))
    for a, b in pairs:
        s = call(name, a, b)
        assert call(name, a, b, score_cutoff=s) == s                # equal passes
        assert call(name, a, b, score_cutoff=NAN) == s              # NaN rejects nothing
        assert call(name, a, b, score_cutoff=-5) == s
        if s < 100:
            assert call(name, a, b, score_cutoff=math.nextafter(s, 101)) == 0.0


def test_cutoff_equal_to_exact_score_passes():
    # 80 exactly: a bound of floor(0.19999999999999996 x 10) = 1 would cut it.
    assert m.fuzz_ratio("abcd", "abcdxy", score_cutoff=80) == 80.0
    assert m.fuzz_ratio("abc", "abc", score_cutoff=100) == 100.0
    assert m.fuzz_ratio("abc", "abd", score_cutoff=70) == 0.0


def test_wratio_cutoff_rules():
    assert m.fuzz_wratio("abc", "abc", score_cutoff=150) == 100.0     # early 100 skips the rule
    assert m.fuzz_ratio("abc", "abc", score_cutoff=150) == 0.0
    assert m.fuzz_wratio("new york mets", "mets new york", score_cutoff=96) == 0.0
    assert m.fuzz_wratio("new york mets", "mets new york", score_cutoff=95) == 95.0


def test_items_are_one_token():
    # Two different lists do not score 100 as two empty texts would.
    a, b = [1, 2, 3], [1, 2, 4]
    for name in ("fuzz_token_sort_ratio", "fuzz_token_set_ratio", "fuzz_token_ratio"):
        assert call(name, a, b) == m.fuzz_ratio(a, b)
    assert m.fuzz_partial_token_sort_ratio(a, b) == m.fuzz_partial_ratio(a, b)
    assert m.fuzz_wratio([1, 2], [3, 4]) == 0.0
    assert m.fuzz_token_set_ratio([1, 2], [1, 2]) == 100.0
    assert m.fuzz_token_set_ratio([], []) == 0.0       # no token, as for empty texts
    assert m.fuzz_token_sort_ratio(["a", "b"], "a b") == m.fuzz_ratio(["a", "b"], "a b")


# ---------------------------------------------------------------------------
# Whitespace tokens.

@pytest.mark.parametrize("a, b, expected", [
    ("  b\ta\n", "a b", 100.0),
    ("a\u00a0b", "b a", 100.0),              # no-break space separates
    ("a\u0085b", "b a", 100.0),              # next line
    ("a\u3000b", "b a", 100.0),              # ideographic space
    ("a\u200bb", "b a", ref.fuzz_ratio("a\u200bb", "a b")),   # zero width space does not
    ("a\x1cb", "b a", ref.fuzz_ratio("a\x1cb", "a b")),       # nor the separators U+001C..U+001F
    ("B a", "a B", 100.0),
])
def test_token_sort_keys(a, b, expected):
    assert m.fuzz_token_sort_ratio(a, b) == expected


def test_token_order_is_byte_order():
    # "B" sorts before "a", "ab" after its prefix "a".
    assert m.fuzz_token_sort_ratio("a B", "B a") == 100.0
    assert m.fuzz_token_sort_ratio("ab a", "a ab") == 100.0
    assert m.fuzz_token_sort_ratio("a b B", "B a b") == 100.0


# ---------------------------------------------------------------------------
# Against the plain reference.

def random_input(rng, alphabet, n):
    s = "".join(rng.choice(alphabet) for _ in range(n))
    r = rng.random()
    if r < 0.15:
        return s.encode()
    if r < 0.2:
        return s.encode() + b"\xff\xe2\x82"          # not valid UTF-8
    if r < 0.3:
        return list(s)
    return s


ALPHABETS = ["ab ", "abc  d", "ab\u00e9 \u3000x", "xyz\t\n ab", "aA b\u00a0"]


@pytest.mark.parametrize("name", SCORERS)
def test_against_reference(name):
    rng = random.Random(name)
    for _ in range(300):
        alphabet = rng.choice(ALPHABETS)
        a = random_input(rng, alphabet, rng.choice([0, 1, 2, 3, 5, 8, 13, 30, 70, 140]))
        b = rng.choice([random_input(rng, alphabet, rng.choice([0, 1, 4, 9, 20, 70])), a])
        expected = ref.fuzz_score(name, a, b)
        assert call(name, a, b) == expected, (a, b)
        c = rng.uniform(0, 100)
        assert call(name, a, b, score_cutoff=c) == ref.fuzz_score(name, a, b, c), (a, b, c)
        assert call(name, a, b, score_cutoff=expected) == expected, (a, b)


# Byte strings that are not UTF-8: encoded surrogates (ED A0..BF), beside
# the last scalar value before them (ED 9F BF), and a byte that starts nothing.
NOT_UTF8 = [b"\xed\xa0\x80", b"ab \xed\xbf\xbf c", b"\xed\x9f\xbf \xed\xa0\x80", b"\xff x"]


@pytest.mark.parametrize("name", [n for n in SCORERS if "token" in n])
def test_token_scorers_read_bytes_that_are_not_utf8_as_replaced(name):
    # The token scorers read a byte string as UTF-8 text, and what is not
    # UTF-8 as the interpreter's "replace" handler decodes it: beside a text,
    # beside another byte string, and as a choice of the batch functions.
    for a in NOT_UTF8:
        text = a.decode("utf-8", "replace")
        for b in [text, "x " + text, "abc"]:
            expected = call(name, text, b)
            assert call(name, a, b) == expected, (a, b)
            assert call(name, a, b.encode()) == expected, (a, b)
            assert m.extract(b.encode(), [a], name[5:], None)[0][1] == expected, (a, b)
            assert m.cdist([b.encode()], [a], name[5:], None)[0] == [expected], (a, b)


def test_lcs_references_agree():
    rng = random.Random(3)
    for _ in range(200):
        a = [rng.randrange(4) for _ in range(rng.randrange(12))]
        b = [rng.randrange(4) for _ in range(rng.randrange(12))]
        assert ref.lcs_bits(a, b) == ref.lcs_length(a, b)


@pytest.mark.parametrize("kind", ["str", "bytes", "chars", "list"])
def test_partial_ratio_every_window(kind):
    # Needles around the 64-element boundary of the single-word kernels.
    rng = random.Random(kind)
    conv = {"str": lambda s: s, "bytes": str.encode, "chars": lambda s: s.replace("a", "\xe9"),
            "list": list}[kind]
    for _ in range(25):
        alphabet = rng.choice(["ab", "abcd", "abcdefgh"])
        n = rng.randint(58, 70)
        k = rng.randint(n, n + 50) if rng.random() < 0.8 else rng.randint(1, n)
        a = conv("".join(rng.choice(alphabet) for _ in range(n)))
        b = conv("".join(rng.choice(alphabet) for _ in range(k)))
        assert m.fuzz_partial_ratio(a, b) == ref.fuzz_partial_ratio(a, b)
        assert m.fuzz_partial_ratio(b, a) == ref.fuzz_partial_ratio(b, a)
        assert list(m.fuzz_partial_ratio_alignment(a, b)) == ref.fuzz_partial_ratio_alignment(a, b)


@pytest.mark.parametrize("kind", ["str", "chars", "list"])
def test_partial_ratio_long_needles(kind):
    # Needles over several machine words, and the pruned window search.
    rng = random.Random("long" + kind)
    conv = {"str": lambda s: s, "chars": lambda s: s.replace("a", "\xe9"), "list": list}[kind]
    for _ in range(3):
        n = rng.randint(129, 200)
        a = conv("".join(rng.choice("abcd ") for _ in range(n)))
        b = conv("".join(rng.choice("abcd ") for _ in range(rng.randint(n - 5, n + 60))))
        assert m.fuzz_partial_ratio(a, b) == ref.fuzz_partial_ratio(a, b)
        assert list(m.fuzz_partial_ratio_alignment(a, b)) == ref.fuzz_partial_ratio_alignment(a, b)


def test_alignment_rescored():
    rng = random.Random(11)
    for _ in range(200):
        a = "".join(rng.choice("abc") for _ in range(rng.randint(0, 20)))
        b = "".join(rng.choice("abc") for _ in range(rng.randint(0, 20)))
        r = m.fuzz_partial_ratio_alignment(a, b)
        assert r.score == m.fuzz_partial_ratio(a, b)
        x, y = a[r.src_start:r.src_end], b[r.dest_start:r.dest_end]
        if a and b:
            # One side is a whole input, the other the window it scores against.
            assert (r.src_start, r.src_end) == (0, len(a)) or (r.dest_start, r.dest_end) == (0, len(b))
            assert m.fuzz_ratio(x, y) == r.score
