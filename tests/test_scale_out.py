"""examples/scale_out.py: blocks of choices on two local Dask workers give what one call gives."""
import importlib.util
import pathlib
import pickle
import random
import sys

import pytest

# Under PyPy Debian's distributed package fails halfway through its import
# (psutil is built for CPython), after hundreds of modules and its logging
# set-up: the file does not try there.
if sys.implementation.name != "cpython":
    pytest.skip("Debian's distributed package imports under CPython only", allow_module_level=True)
pytest.importorskip("distributed")
# Debian's tornado and distributed disagree on event-loop set-up; not ours.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

import sorvane  # noqa: E402


def _load_example():
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "scale_out.py"
    spec = importlib.util.spec_from_file_location("scale_out", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


scale_out = _load_example()

QUERY = "abcde fghij abc"
_rng = random.Random(5)
WORDS = ["".join(_rng.choice("abcdefghij ") for _ in range(_rng.randint(3, 40))).strip() or "x" for _ in range(400)]
# Choices that give no entry on the fast path (None, a number) and a non-ASCII
# text: positions count for the indexes all the same.
SKIPPED = [None, 5, "abcd\u00e9"]
WITH_SKIPPED = WORDS[:200] + SKIPPED + WORDS[200:]


def _distinct_scores(scorer_name):
    """Choices that all score differently against QUERY under the scorer, with skipped items among them.

    On the byte fast path one call leaves the order of equal scores open (and
    which of them fill the last places), so only such a list pins its result.
    """
    seen = {}
    for w in WORDS:
        seen.setdefault(sorvane.extract_one(QUERY, [w], scorer_name, None)[1], w)
    choices = list(seen.values())
    return choices[:50] + SKIPPED + choices[50:]


@pytest.fixture(scope="module")
def client():
    c = scale_out.local_client(workers=2)
    yield c
    cluster = c.cluster
    c.close()
    cluster.close()


# Block sizes: lists of at most 31 (scored on the calling thread), of more
# than 31 (the parallel path), and everything in one block.
BLOCK_SIZES = [25, 40, 10_000]


@pytest.mark.parametrize("block_size", BLOCK_SIZES)
@pytest.mark.parametrize("scorer_name", ["ratio", "wratio", "token_set_ratio", "partial_ratio"])
def test_cdist_is_one_call(client, block_size, scorer_name):
    queries = [QUERY, "hij", "", None, "caf\u00e9"]
    blocks = scale_out.scatter_blocks(client, WITH_SKIPPED, block_size)
    for processor, cutoff in [(None, None), (None, 60), (sorvane.default_process, None)]:
        merged = scale_out.cdist_blocks(client, queries, blocks, scorer_name, processor, cutoff, timeout=60)
        assert merged == sorvane.cdist(queries, WITH_SKIPPED, scorer_name, None, processor, cutoff)


def test_blocks_of_one_choice(client):
    choices = WITH_SKIPPED[195:210]
    blocks = scale_out.scatter_blocks(client, choices, 1)
    assert [b.offset for b in blocks] == list(range(len(choices)))
    assert scale_out.cdist_blocks(client, [QUERY, "abc"], blocks, "ratio", timeout=60) == \
        sorvane.cdist([QUERY, "abc"], choices, "ratio", None)
    assert scale_out.extract_blocks(client, QUERY, blocks, "wratio", limit=None, timeout=60) == \
        sorvane.extract(QUERY, choices, "wratio", None, limit=None)


def test_a_blocks_error_is_raised_as_one_call_raises_it(client):
    blocks = scale_out.scatter_blocks(client, WORDS[:10], 4)
    with pytest.raises(ValueError) as one:
        sorvane.cdist([QUERY], WORDS[:10], "no such scorer", None)
    with pytest.raises(ValueError) as merged:
        scale_out.cdist_blocks(client, [QUERY], blocks, "no such scorer", timeout=60)
    assert str(merged.value) == str(one.value)


# Every block fails, each with its own exception; one call over all the
# choices raises the first block's. (cdist passes over an item its processor
# fails on: only extract raises per block.)
_BLOCK_ERRORS = [ValueError, KeyError, TypeError, LookupError, ArithmeticError, RuntimeError, OSError, IndexError]


def _fails_by_block(text):
    if text.startswith("block"):
        raise _BLOCK_ERRORS[int(text[5:])](text)
    return text


def test_the_first_blocks_error_is_raised_when_every_block_fails(client):
    choices = [f"block{i}" for i in range(len(_BLOCK_ERRORS))]
    blocks = scale_out.scatter_blocks(client, choices, 1)
    with pytest.raises(Exception) as one:
        sorvane.extract(QUERY, choices, "ratio", None, _fails_by_block)
    assert (type(one.value), str(one.value)) == (ValueError, "block0")
    for _ in range(3):  # the failed tasks used to be met in no fixed order
        with pytest.raises(Exception) as merged:
            scale_out.extract_blocks(client, QUERY, blocks, "ratio", processor=_fails_by_block, timeout=60)
        assert (type(merged.value), str(merged.value)) == (ValueError, "block0")


def test_cdist_without_queries_or_choices(client):
    blocks = scale_out.scatter_blocks(client, WORDS[:10], 4)
    assert scale_out.cdist_blocks(client, [], blocks, "ratio", timeout=60) == ([], 0, 10)
    assert scale_out.cdist_blocks(client, ["a", "b"], [], "ratio", timeout=60) == ([], 2, 0)


@pytest.mark.parametrize("block_size", BLOCK_SIZES)
@pytest.mark.parametrize("scorer_name", ["ratio", "qratio", "wratio", "token_set_ratio"])
def test_extract_on_the_fast_path_is_one_call(client, block_size, scorer_name):
    choices = _distinct_scores(scorer_name)
    blocks = scale_out.scatter_blocks(client, choices, block_size)
    for limit, cutoff in [(5, None), (1, None), (25, 40), (None, None), (None, 70), (0, None), (5, 101)]:
        merged = scale_out.extract_blocks(client, QUERY, blocks, scorer_name, limit=limit, score_cutoff=cutoff,
                                          timeout=60)
        assert merged == sorvane.extract(QUERY, choices, scorer_name, None, None, limit, cutoff)


def _length_mod_7(query, choice, **kwargs):
    return len(choice or "") % 7


@pytest.mark.parametrize("block_size", BLOCK_SIZES)
def test_extract_on_the_general_path_is_one_call_ties_included(client, block_size):
    # The general path sorts stably: equal scores come in index order, and a
    # limit keeps the earliest of them. Random words under WRatio tie often,
    # and the scorer object gives only seven scores to 400 choices.
    choices = [c for c in WITH_SKIPPED if not isinstance(c, int)]
    blocks = scale_out.scatter_blocks(client, choices, block_size)
    cases = [("wratio", None, sorvane.default_process), ("ratio", None, str.upper),
             ("custom", _length_mod_7, None)]
    for scorer_name, scorer_obj, processor in cases:
        for limit, cutoff in [(5, None), (1, None), (30, None), (None, None), (None, 3), (0, None)]:
            merged = scale_out.extract_blocks(client, QUERY, blocks, scorer_name, scorer_obj, processor, limit, cutoff,
                                              timeout=60)
            one = sorvane.extract(QUERY, choices, scorer_name, scorer_obj, processor, limit, cutoff)
            assert merged == one, (scorer_name, limit, cutoff)


def test_extract_without_choices(client):
    assert scale_out.extract_blocks(client, QUERY, [], "ratio", timeout=60) == []


def test_workers_need_only_the_module():
    # Tasks reach a worker in another process or on another machine pickled;
    # the module's functions travel by name.
    for fn in (sorvane.cdist, sorvane.extract, sorvane.default_process):
        assert pickle.loads(pickle.dumps(fn)) is fn
