"""Seeded random texts and near-copies for the differential tests."""


def random_text(rng, n, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(n))


def mutate(rng, s, edits, alphabet):
    """`s` after `edits` random replacements, insertions and deletions."""
    s = list(s)
    for _ in range(edits):
        op = rng.randrange(3)
        if op == 0 and s:
            s[rng.randrange(len(s))] = rng.choice(alphabet)
        elif op == 1:
            s.insert(rng.randrange(len(s) + 1), rng.choice(alphabet))
        elif s:
            del s[rng.randrange(len(s))]
    return "".join(s)
