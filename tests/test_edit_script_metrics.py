"""The eight edit-script functions (levenshtein, hamming, indel, lcs_seq; editops and
opcodes): the scripts the tie rules determine, validity against random pairs of every
element width, the argument road and its errors."""
import os
import random

import pytest

import _sorvane as m
import reference as ref
from support import WIDTHS, mutate, random_text

FAMILIES = ("levenshtein", "hamming", "indel", "lcs_seq")
# Under the sanitizer every Python object is a malloc of its own: fewer
# pairs keep the sweep to seconds there too.
BAND_PAIRS = 150 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1000


def ops(script):
    return [tuple(op) for op in script]


REFERENCE = {"levenshtein": ref.levenshtein_script, "hamming": ref.hamming_script,
             "indel": ref.indel_script, "lcs_seq": ref.indel_script}


def apply(script, a, b):
    """s1 with the script applied, untouched elements copied between records."""
    out, i = [], 0
    for tag, s, d in script:
        out += a[i:s]
        i = s
        if tag == "insert":
            out.append(b[d])
        else:
            i += 1
            if tag == "replace":
                out.append(b[d])
    return out + list(a[i:])


# ---- the scripts the rules determine ----

CJK_600 = "".join(chr(0x4E00 + k) for k in range(600))


@pytest.mark.parametrize("family, a, b, expected", [
    ("levenshtein", "abc", "abd", [("replace", 2, 2)]),
    ("levenshtein", "kitten", "mitten", [("replace", 0, 0)]),
    ("levenshtein", "ab", "ba", [("insert", 0, 0), ("delete", 1, 2)]),
    ("levenshtein", "flaw", "lawn", [("delete", 0, 0), ("insert", 4, 3)]),
    ("levenshtein", "lawn", "flaw", [("insert", 0, 0), ("delete", 3, 4)]),
    ("levenshtein", "abcdef", "azcdxf", [("replace", 1, 1), ("replace", 4, 4)]),
    ("levenshtein", "ca", "abc", [("insert", 0, 0), ("insert", 0, 1), ("delete", 1, 3)]),
    ("levenshtein", "abc", "ca", [("insert", 0, 0), ("delete", 1, 2), ("delete", 2, 2)]),
    ("levenshtein", "a", "bb", [("insert", 0, 0), ("replace", 0, 1)]),
    ("levenshtein", "abcd", "dcba",
     [("insert", 0, 0), ("replace", 0, 1), ("replace", 2, 3), ("delete", 3, 4)]),
    ("levenshtein", "", "ab", [("insert", 0, 0), ("insert", 0, 1)]),
    ("levenshtein", "ab", "", [("delete", 0, 0), ("delete", 1, 0)]),
    # Distance 2 over 600 distinct elements: the alignment runs along the
    # band's outermost diagonals.
    pytest.param("levenshtein", "x" + CJK_600, CJK_600 + "y", [("delete", 0, 0), ("insert", 601, 600)],
                 id="levenshtein-x+cjk600-cjk600+y"),
    pytest.param("indel", "x" + CJK_600, CJK_600 + "y", [("delete", 0, 0), ("insert", 601, 600)],
                 id="indel-x+cjk600-cjk600+y"),
    ("indel", "abc", "acb", [("insert", 1, 1), ("delete", 2, 3)]),
    ("indel", "hello", "hallo", [("insert", 1, 1), ("delete", 1, 2)]),
    ("indel", "abc", "xyz", [("insert", 0, 0), ("insert", 0, 1), ("insert", 0, 2),
                             ("delete", 0, 3), ("delete", 1, 3), ("delete", 2, 3)]),
    ("indel", "aaa", "a", [("delete", 1, 1), ("delete", 2, 1)]),
    ("lcs_seq", "a", "aaa", [("insert", 1, 1), ("insert", 1, 2)]),
    ("lcs_seq", "abc", "abd", [("insert", 2, 2), ("delete", 2, 3)]),
    ("hamming", "abcd", "abd", [("replace", 2, 2), ("delete", 3, 3)]),
    ("hamming", "ab", "abcd", [("insert", 2, 2), ("insert", 2, 3)]),
    ("hamming", "abcd", "ab", [("delete", 2, 2), ("delete", 3, 2)]),
    ("hamming", "flaw", "lawn", [("replace", 0, 0), ("replace", 1, 1), ("replace", 2, 2),
                                 ("replace", 3, 3)]),
])
def test_known_scripts(family, a, b, expected):
    script = getattr(m, f"{family}_editops")(a, b)
    assert type(script) is m.Editops
    assert ops(script) == expected
    assert (script.src_len, script.dest_len) == (len(a), len(b))
    runs = getattr(m, f"{family}_opcodes")(a, b)
    assert type(runs) is m.Opcodes
    assert runs == script.as_opcodes()


@pytest.mark.parametrize("family", FAMILIES)
def test_equal_and_empty_inputs(family):
    editops, opcodes = getattr(m, f"{family}_editops"), getattr(m, f"{family}_opcodes")
    assert ops(editops("abc", "abc")) == []
    assert [tuple(o) for o in opcodes("abc", "abc")] == [("equal", 0, 3, 0, 3)]
    assert ops(editops("", "")) == [] and list(opcodes("", "")) == []
    assert (opcodes("ab", "abc").src_len, opcodes("ab", "abc").dest_len) == (2, 3)


def test_lengths_count_converted_elements():
    script = m.levenshtein_editops("\xe9", b"e")
    assert (script.src_len, script.dest_len, ops(script)) == (1, 1, [("replace", 0, 0)])
    assert ops(m.indel_editops("ab", [97, 98])) == []
    assert ops(m.hamming_editops(b"ab", ["a", "c"])) == [("replace", 1, 1)]


# ---- random pairs of every width against the references ----

DISTANCE = {"levenshtein": m.levenshtein_distance, "hamming": m.hamming_distance,
            "indel": m.indel_distance, "lcs_seq": m.indel_distance}


@pytest.mark.parametrize("width", WIDTHS)
def test_random_pairs(width):
    rng = random.Random(f"edit-scripts/{width}")
    conv = WIDTHS[width]
    for _ in range(60):
        alphabet = rng.choice(["ab", "abcd", "abcdefghijklmnopqrstuvwxyz"])
        a = random_text(rng, rng.choice([0, 1, 5, 63, 64, 65, 127, 128, 140]), alphabet)
        b = mutate(rng, a, rng.randrange(20), alphabet) if rng.random() < 0.7 else \
            random_text(rng, rng.randrange(140), alphabet)
        x, y = conv(a), conv(b)
        for family in FAMILIES:
            script = getattr(m, f"{family}_editops")(x, y)
            got = ops(script)
            assert got == REFERENCE[family](list(x), list(y)), (family, a, b)
            assert apply(got, list(x), list(y)) == list(y)
            assert len(got) == DISTANCE[family](x, y)
            runs = getattr(m, f"{family}_opcodes")(x, y)
            assert runs == script.as_opcodes()
            assert runs.as_editops() == script


def test_long_similar_inputs():
    """Long inputs at small distances, edits at both ends so that little is stripped."""
    rng = random.Random(5)
    alphabet = "abcdefghij"
    for n, edits in ((300, 5), (900, 40), (1500, 150)):
        a = random_text(rng, n, alphabet)
        b = "x" + mutate(rng, a, edits, alphabet) + "y"
        for x, y in ((a, b), (b, a)):
            for family, distance in (("levenshtein", m.levenshtein_distance), ("indel", m.indel_distance)):
                got = ops(getattr(m, f"{family}_editops")(x, y))
                assert len(got) == distance(x, y)
                assert "".join(apply(got, list(x), list(y))) == y
        if n <= 900:
            assert ops(m.levenshtein_editops(a, b)) == ref.levenshtein_script(a, b)
            assert ops(m.indel_editops(a, b)) == ref.indel_script(a, b)


def test_bit_vector_references_walk_the_full_table():
    rng = random.Random(11)
    for _ in range(300):
        alphabet = rng.choice(["ab", "abc", "abcdefgh"])
        a = random_text(rng, rng.randrange(40), alphabet)
        b = mutate(rng, a, rng.randrange(8), alphabet) if rng.random() < 0.6 else \
            random_text(rng, rng.randrange(40), alphabet)
        assert ref.indel_script_bits(a, b) == ref.indel_script(a, b)
        assert ref.levenshtein_script_bits(a, b) == ref.levenshtein_script(a, b)


def band_pair(rng):
    """A long pair at a distance small against its lengths, edits at both
    ends: the tracebacks then read only a narrow band of the table, and the
    optimal alignments run along its edges."""
    size = rng.choice([2, 3, 5, 26, 300, 5000])
    alphabet = [chr(97 + k) for k in range(size)] if size <= 26 else [chr(0x4E00 + k) for k in range(size)]
    n = rng.randrange(100, 2001)
    a = "".join(rng.choice(alphabet) for _ in range(n))
    edits = rng.choice([1, 2, 3, rng.randrange(1, 20), rng.randrange(1, 200)])
    b = mutate(rng, a, edits, alphabet)
    ends = rng.randrange(4)
    if ends & 1:
        b = rng.choice(alphabet) + b
    if ends & 2:
        a = a + rng.choice(alphabet)
    return (a, b) if rng.random() < 0.5 else (b, a)


def test_long_pairs_near_the_band_edges():
    rng = random.Random("band")
    for _ in range(BAND_PAIRS):
        a, b = band_pair(rng)
        for family, reference, distance in (("indel", ref.indel_script_bits, m.indel_distance),
                                            ("levenshtein", ref.levenshtein_script_bits, m.levenshtein_distance)):
            got = ops(getattr(m, f"{family}_editops")(a, b))
            assert len(got) == distance(a, b)
            assert "".join(apply(got, a, b)) == b
            assert got == reference(a, b), (family, a, b)


# ---- the argument road ----

@pytest.mark.parametrize("family", FAMILIES)
def test_signatures(family):
    option = "pad=True, " if family == "hamming" else ""
    for kind in ("editops", "opcodes"):
        fn = getattr(m, f"{family}_{kind}")
        assert fn.__text_signature__ == f"(s1, s2, *, {option}processor=None)"


@pytest.mark.parametrize("name", [f"{f}_{k}" for f in FAMILIES for k in ("editops", "opcodes")])
def test_missing_input_raises(name):
    fn = getattr(m, name)
    calls = []
    for a, b in ((None, "abc"), ("abc", None), (float("nan"), "x")):
        with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
            fn(a, b, processor=calls.append)
    assert calls == []
    with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
        fn("abc", "abc", processor=lambda s: None)
    with pytest.raises(TypeError):
        fn("a", "b", score_cutoff=1)
    with pytest.raises(TypeError):
        fn("a", "b", None)


def test_processor_and_keywords():
    assert ops(m.indel_editops(s1="ab", s2="AB", processor=str.lower)) == []
    assert ops(m.levenshtein_editops(" ab", "xab", processor=str.strip)) == [("insert", 0, 0)]
    with pytest.raises(TypeError):
        m.levenshtein_editops("abc", "abc", weights=(1, 1, 2))


@pytest.mark.parametrize("kind", ["editops", "opcodes"])
def test_hamming_pad(kind):
    fn = getattr(m, f"hamming_{kind}")
    assert fn("ab", "abcd", pad=True) == fn("ab", "abcd")
    for a, b in (("ab", "abcd"), ("abcd", "ab")):
        with pytest.raises(ValueError, match=r"^Sequences are not the same length\.$"):
            fn(a, b, pad=False)
    assert ops(m.hamming_editops("ab", "ac", pad=False)) == [("replace", 1, 1)]
    with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
        fn(None, "abc", pad=False)
    for bad in (None, 0, 1):
        with pytest.raises(TypeError, match="pad"):
            fn("a", "b", pad=bad)


def test_script_lengths_agree_with_edlib():
    """edlib (an independent implementation) finds the same number of edits."""
    edlib = pytest.importorskip("edlib")
    rng = random.Random(23)
    for _ in range(40):
        a = random_text(rng, rng.randrange(1, 400), "abcdefgh")
        b = mutate(rng, a, rng.randrange(60), "abcdefgh")
        if not b:
            continue
        assert len(m.levenshtein_editops(a, b)) == edlib.align(a, b, task="path")["editDistance"]
