import math
import random
import struct

import pytest

from _sorvane import cosine_similarity_matrix


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def reference(a, b):
    """Row-major dot products over the shorter length, summed in 32-bit floats from -0.0."""
    out = []
    for x in a:
        for y in b:
            s = -0.0
            for k in range(min(len(x), len(y))):
                s = f32(s + f32(f32(x[k]) * f32(y[k])))
            out.append(s)
    return out


def same_bits(xs, ys):
    return [struct.pack("d", x) for x in xs] == [struct.pack("d", y) for y in ys]


@pytest.mark.parametrize("a, b, expected", [
    ([], [[1.0, 2.0]], ([], 0, 1)),
    ([[1.0, 2.0]], [], ([], 1, 0)),
    ([[2.0, 0.0]], [[3.0, 0.0]], ([6.0], 1, 1)),            # no normalisation
    ([[1.0, 2.0, 3.0]], [[1.0, 1.0]], ([3.0], 1, 1)),        # the shorter length counts
    ([[1.0, 2.0]], [[1.0], [0.0, 1.0], [2.0, 2.0]], ([1.0, 2.0, 6.0], 1, 3)),
    ([[1.0], [2.0], [3.0]], [[4.0]], ([4.0, 8.0, 12.0], 3, 1)),
    ([[0.1]], [[1.0]], ([f32(0.1)], 1, 1)),                   # narrowed to 32 bits on input
])
def test_values_and_shapes(a, b, expected):
    assert cosine_similarity_matrix(a, b) == expected


def test_cells_past_the_first_give_back_keep_their_scores():
    # The scores already in the list go back to the system every 2^20 cells,
    # while the cells after them are still to be read.
    scores, _, _ = cosine_similarity_matrix([[1.0]] * 1_100, [[2.0]] * 1_000)
    assert len(scores) == 1_100_000
    assert scores.count(2.0) == len(scores)


def test_empty_vector_scores_negative_zero():
    scores, _, _ = cosine_similarity_matrix([[], [1.0]], [[5.0], []])
    assert scores == [0.0, 0.0, 5.0, 0.0]
    assert [math.copysign(1.0, s) for s in scores] == [-1.0, -1.0, 1.0, -1.0]


def test_large_random_matrices_match_the_sequential_sum_to_the_bit():
    rng = random.Random(5)
    # Some rows of another length, so that both the vector blocks and the
    # pairwise fallback are used; sizes leave partial blocks.
    a = [[rng.uniform(-3, 3) for _ in range(rng.choice([24, 24, 24, 7]))] for _ in range(37)]
    b = [[rng.uniform(-3, 3) for _ in range(24 if j < 40 else rng.randrange(30))] for j in range(53)]
    scores, nq, nc = cosine_similarity_matrix(a, b)
    assert (nq, nc) == (37, 53)
    assert same_bits(scores, reference(a, b))


def test_overflow_to_infinity_and_sequences_other_than_lists():
    scores, _, _ = cosine_similarity_matrix(((1e39, 1.0),), [range(1, 3)])
    assert scores == [math.inf]


@pytest.mark.parametrize("a, b, message", [
    ("ab", [], "argument 'a': Can't extract `str` to `Vec`"),
    ([[1.0]], "ab", "argument 'b': Can't extract `str` to `Vec`"),
    ([["x"]], [], "argument 'a': must be real number, not str"),
    ([[1.0]], [5], "argument 'b': 'int' object cannot be converted to 'Sequence'"),
    ([1.0], [[1.0]], "argument 'a': 'float' object cannot be converted to 'Sequence'"),
])
def test_argument_errors(a, b, message):
    with pytest.raises(TypeError) as e:
        cosine_similarity_matrix(a, b)
    assert str(e.value) == message


def test_keywords_and_signature():
    assert cosine_similarity_matrix(b=[[2.0]], a=[[3.0]]) == ([6.0], 1, 1)
    assert cosine_similarity_matrix.__text_signature__ == "(a, b)"
    with pytest.raises(TypeError):
        cosine_similarity_matrix([[1.0]])


def test_result_too_large_is_refused_before_any_work():
    row = [0.5]
    with pytest.raises(MemoryError, match=r"^a result of 100000 x 100000 cells needs \d+ bytes; "
                                          r"this process can have at most \d+$"):
        cosine_similarity_matrix([row] * 10**5, [row] * 10**5)
