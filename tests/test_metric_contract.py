"""The contract every metric family keeps, run once over a table of families:
signatures, argument errors, missing inputs, result types, the positional
fast path against the general road, and the cutoff rules. A new family that
takes the shared road adds one row to FAMILIES."""
import math
import random
import subprocess
import sys
from pathlib import Path

import pytest

import _sorvane as m
from support import mutate, random_text

# family: (option keyword, its default as the signature shows it, the
# default passed explicitly), or None for a family without an option.
FAMILIES = {
    "levenshtein": ("weights", "None", (1, 1, 1)),
    "hamming": ("pad", "True", True),
    "indel": None,
    "jaro": None,
    "jaro_winkler": ("prefix_weight", "0.1", 0.1),
    "lcs_seq": None,
    "osa": None,
    "damerau_levenshtein": None,
    "prefix": None,
    "postfix": None,
}
FLOAT_FAMILIES = {"jaro", "jaro_winkler"}
KINDS = ("distance", "similarity", "normalized_distance", "normalized_similarity")
CASES = [(family, kind) for family in FAMILIES for kind in KINDS]
IDS = [f"{family}_{kind}" for family, kind in CASES]
MISSING = [None, float("nan"), "<NA>"]


def fn(family, kind):
    return getattr(m, f"{family}_{kind}")


def is_float(family, kind):
    return family in FLOAT_FAMILIES or kind.startswith("normalized")


def missing_value(family, kind):
    if kind == "normalized_distance":
        return 1.0
    return 0.0 if is_float(family, kind) else 0


def pairs(seed, count=40):
    """Seeded pairs of near and far texts, as str and as bytes."""
    rng = random.Random(seed)
    out = [("", ""), ("", "abc"), ("abc", ""), ("kitten", "sitting")]
    for _ in range(count):
        a = random_text(rng, rng.randrange(0, 24), "abcd")
        if rng.random() < 0.7:
            b = mutate(rng, a, rng.randrange(0, 5), "abcd")
        else:
            b = random_text(rng, rng.randrange(0, 24), "abcd")
        out.append((a, b))
    return out + [(a.encode(), b.encode()) for a, b in out[:10]]


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_text_signature(family, kind):
    opt = FAMILIES[family]
    shown = f"{opt[0]}={opt[1]}, " if opt else ""
    assert fn(family, kind).__text_signature__ == f"(s1, s2, *, {shown}processor=None, score_cutoff=None)"


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_argument_errors_name_the_function(family, kind):
    f = fn(family, kind)
    name = f"{family}_{kind}"
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing required argument 's2' \(pos 2\)$"):
        f("a")
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 2 positional arguments \(3 given\)$"):
        f("a", "b", None)
    with pytest.raises(TypeError, match=rf"^'foo' is an invalid keyword argument for {name}\(\)$"):
        f("a", "b", foo=1)
    with pytest.raises(TypeError, match="^argument 'score_cutoff': "):
        f("a", "b", score_cutoff="x")
    with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
        f(1, "b")


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_missing_inputs_answer_before_the_processor(family, kind):
    f = fn(family, kind)
    calls = []

    def processor(x):
        calls.append(x)
        return x

    expected = missing_value(family, kind)
    for gone in MISSING:
        for args in ((gone, "abc"), ("abc", gone), (gone, gone)):
            for r in (f(*args), f(*args, processor=processor), f(*args, score_cutoff=None)):
                assert r == expected and type(r) is type(expected), (args, r)
    assert calls == []


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_positional_fast_path_equals_the_keyword_road(family, kind):
    f = fn(family, kind)
    opt = FAMILIES[family]
    extra = {opt[0]: opt[2]} if opt else {}
    for a, b in pairs(seed=len(family) * 10 + len(kind)):
        fast = f(a, b)
        assert type(fast) is (float if is_float(family, kind) else int)
        for slow in (f(s1=a, s2=b), f(a, b, processor=None), f(a, b, score_cutoff=None), f(a, b, **extra),
                     f(a, b, processor=lambda x: x)):
            assert slow == fast and type(slow) is type(fast), (a, b)


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_same_value_at_every_element_width(family, kind):
    f = fn(family, kind)
    for a, b in pairs(seed=7, count=15):
        if isinstance(a, bytes):
            continue
        wide = lambda s: "".join(chr(ord(c) + 0x3000) for c in s)  # noqa: E731
        hashed = lambda s: [ord(c) << 40 for c in s]  # noqa: E731
        inputs = [(a, b), (wide(a), wide(b)), (hashed(a), hashed(b)),
                  # two kinds brought to one width
                  (a.encode(), [ord(c) for c in b]), (list(a), b), (a, b.encode())]
        values = [f(x, y) for x, y in inputs]
        assert values == [values[0]] * len(values), (a, b, values)


def wide_pattern_values(letters, absent):
    """Each family's distance between a pattern of 17 to 64 distinct letters
    and the pattern with a letter it lacks put in its middle, both ways."""
    out = []
    for k in range(17, 65):
        p = letters[:k]
        t = p[:k // 2] + absent + p[k // 2:]
        out += [getattr(m, f"{family}_distance")(x, y) for family in FAMILIES for x, y in ((p, t), (t, p))]
    return out


def test_patterns_of_wide_values_against_a_value_they_lack():
    # Such a pattern keeps its values in a small map; looking up a value it
    # lacks walks to a free slot, so a map that its values fill never
    # returns. In a child process, so that a hang fails instead of stalling.
    code = ("import _sorvane, test_metric_contract as t; "
            "print(t.wide_pattern_values(''.join(map(chr, range(0x4e00, 0x4e40))), '\\u9fa5'))")
    child = subprocess.run([sys.executable, "-c", code], cwd=Path(__file__).parent, capture_output=True, text=True,
                           timeout=60, check=True)
    narrow = "".join(map(chr, range(0x21, 0x61)))  # the same equalities, in the byte table
    assert child.stdout == f"{wide_pattern_values(narrow, '~')}\n"


@pytest.mark.parametrize("family, kind", CASES, ids=IDS)
def test_cutoff_rules(family, kind):
    f = fn(family, kind)
    float_kind = is_float(family, kind)
    distance_like = kind.endswith("distance")
    for a, b in pairs(seed=3, count=20):
        v = f(a, b)
        # A score equal to the cutoff passes.
        assert f(a, b, score_cutoff=v) == v, (a, b)
        if float_kind:
            # A NaN cutoff rejects nothing.
            assert f(a, b, score_cutoff=math.nan) == v, (a, b)
            if distance_like:
                assert f(a, b, score_cutoff=math.nextafter(v, -1.0)) == 1.0, (a, b)
                assert f(a, b, score_cutoff=1.0) == v
            else:
                assert f(a, b, score_cutoff=math.nextafter(v, 2.0)) == 0.0, (a, b)
                assert f(a, b, score_cutoff=0.0) == v
        elif distance_like:
            # An integer distance above the cutoff becomes cutoff + 1.
            for c in range(v):
                assert f(a, b, score_cutoff=c) == c + 1, (a, b, c)
            assert f(a, b, score_cutoff=2**64 - 1) == v
        else:
            # Integer similarities: a cutoff at or below the value keeps it.
            assert f(a, b, score_cutoff=0) == v


# The edit-script functions take the same road without a cutoff; a missing
# input is an error there.
SCRIPT_FAMILIES = {"levenshtein": None, "hamming": ("pad", "True", True), "indel": None, "lcs_seq": None}
SCRIPT_CASES = [(family, kind) for family in SCRIPT_FAMILIES for kind in ("editops", "opcodes")]
SCRIPT_IDS = [f"{family}_{kind}" for family, kind in SCRIPT_CASES]


@pytest.mark.parametrize("family, kind", SCRIPT_CASES, ids=SCRIPT_IDS)
def test_edit_script_contract(family, kind):
    f = fn(family, kind)
    name = f"{family}_{kind}"
    opt = SCRIPT_FAMILIES[family]
    shown = f"{opt[0]}={opt[1]}, " if opt else ""
    assert f.__text_signature__ == f"(s1, s2, *, {shown}processor=None)"
    with pytest.raises(TypeError, match=rf"^'score_cutoff' is an invalid keyword argument for {name}\(\)$"):
        f("a", "b", score_cutoff=1)
    for gone in MISSING:
        with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
            f(gone, "abc")
        with pytest.raises(TypeError, match="^expected str, bytes, or sequence$"):
            f("abc", gone)
    extra = {opt[0]: opt[2]} if opt else {}
    wide = lambda s: "".join(chr(ord(c) + 0x3000) for c in s)  # noqa: E731
    for a, b in pairs(seed=11, count=15):
        script = f(a, b)
        assert f(s1=a, s2=b) == script and f(a, b, processor=lambda x: x, **extra) == script, (a, b)
        if isinstance(a, str):
            # the same script at every element width, and for two kinds at one width
            assert f(wide(a), wide(b)) == script, (a, b)
            assert f([ord(c) << 40 for c in a], [ord(c) << 40 for c in b]) == script, (a, b)
            assert f(a.encode(), [ord(c) for c in b]) == script, (a, b)
