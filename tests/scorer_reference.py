"""Plain-Python ratio scorers, for differential tests only.

Written from the definitions, without any pruning: every comparison is an
exact Indel ratio, every partial ratio visits every window. The order of the
floating-point operations is the module's, so scores agree to the bit.

Inputs are prepared as the module prepares them: a str is its code points, a
bytes object its bytes (and, for the token scorers, its text decoded with
"replace"), any other sequence its items, and for the token scorers such a
sequence is one single token (none when empty).
"""

WHITESPACE = frozenset([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def lcs_dp(a, b):
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b, 1):
            cur.append(prev[j - 1] + 1 if x == y else max(prev[j], cur[j - 1]))
        prev = cur
    return prev[-1]


def lcs_bits(a, b):
    """The same LCS by the textbook bit-vector recurrence on Python integers
    (fast enough for long inputs; checked against lcs_dp in the tests)."""
    if not a or not b:
        return 0
    masks = {}
    for i, x in enumerate(a):
        masks[x] = masks.get(x, 0) | (1 << i)
    full = (1 << len(a)) - 1
    s = full
    for y in b:
        u = s & masks.get(y, 0)
        s = ((s + u) | (s - u)) & full
    return len(a) - bin(s).count("1")


def ratio_of(a, b):
    total = len(a) + len(b)
    if total == 0:
        return 100.0
    return 100 * (1 - (total - 2 * lcs_bits(a, b)) / total)


def elements(x):
    if isinstance(x, str):
        return [ord(c) for c in x]
    if isinstance(x, bytes):
        return list(x)
    return [ord(v) if isinstance(v, str) and len(v) == 1 else v for v in x]


def tokens(x):
    """The sorted tokens of an input, each a tuple of values."""
    if isinstance(x, (str, bytes)):
        text = x if isinstance(x, str) else x.decode("utf-8", "replace")
        toks, cur = [], []
        for c in text:
            if ord(c) in WHITESPACE:
                if cur:
                    toks.append(tuple(cur))
                cur = []
            else:
                cur.append(ord(c))
        if cur:
            toks.append(tuple(cur))
        return sorted(toks)
    items = tuple(elements(x))
    return [items] if items else []


def join(toks):
    out = []
    for i, t in enumerate(toks):
        if i:
            out.append(0x20)
        out.extend(t)
    return out


def set_parts(ta, tb):
    a, b = sorted(set(ta)), sorted(set(tb))
    both = [t for t in a if t in b]
    return both, [t for t in a if t not in b], [t for t in b if t not in a]


def combined(inter, diff):
    s = join(inter)
    if diff and s:
        return s + [0x20] + join(diff)
    return s if not diff else join(diff)


# ---------------------------------------------------------------------------
# Window search and partial ratios.

def window_search(needle, hay):
    """(score, start, end) of the first best window, visiting prefix, full and
    suffix windows in order."""
    n, m = len(needle), len(hay)
    if n == 0:
        return (100.0 if m == 0 else 0.0, 0, 0)
    if m == 0:
        return (0.0, 0, 0)
    windows = [(0, i) for i in range(1, min(n, m))]
    windows += [(l, min(l + n, m)) for l in range(0, max(m - n, 0) + 1)]
    windows += [(r, m) for r in range(m - n + 1 if m >= n else 0, m)]
    best = (0.0, 0, 0)
    for s, e in windows:
        w = e - s
        d = n + w - 2 * lcs_bits(needle, hay[s:e])
        score = (1 - d / (n + w)) * 100
        if score > best[0]:
            best = (score, s, e)
            if score == 100:
                break
    return best


def partial_vecs(a, b):
    if len(b) < len(a):
        return window_search(b, a)[0]
    r = window_search(a, b)[0]
    if r == 100 or len(a) != len(b):
        return r
    return max(r, window_search(b, a)[0])


def partial_str(a, b):
    if len(b) < len(a):
        return window_search(b, a)[0]
    return window_search(a, b)[0]


def alignment(a, b):
    a, b = elements(a), elements(b)
    if len(a) <= len(b):
        s, ws, we = window_search(a, b)
        res = (s, 0, len(a), ws, we)
        if s < 100 and len(a) == len(b):
            s2, ws2, we2 = window_search(b, a)
            if s2 > s:
                res = (s2, ws2, we2, 0, len(b))
        return res
    s, ws, we = window_search(b, a)
    return (s, ws, we, 0, len(b))


# ---------------------------------------------------------------------------
# Scoring steps on raw inputs (no missing values, no processor).

def ratio(a, b):
    return ratio_of(elements(a), elements(b))


def qratio(a, b):
    if not elements(a) or not elements(b):
        return 0.0
    return ratio(a, b)


def partial_ratio(a, b):
    ea, eb = elements(a), elements(b)
    if not ea and not eb:
        return 100.0
    return partial_vecs(ea, eb)


def token_sort_ratio(a, b):
    return ratio_of(join(tokens(a)), join(tokens(b)))


def _token_set(ta, tb):
    both, only_a, only_b = set_parts(ta, tb)
    if not (both or only_a or only_b):
        return 0.0
    inter = join(both)
    first, second = combined(both, only_a), combined(both, only_b)
    if both:
        return max(ratio_of(inter, first), ratio_of(inter, second), ratio_of(first, second))
    return ratio_of(first, second)


def token_set_ratio(a, b):
    return _token_set(tokens(a), tokens(b))


def token_ratio(a, b):
    return max(token_sort_ratio(a, b), token_set_ratio(a, b))


def partial_token_sort_ratio(a, b):
    return partial_str(join(tokens(a)), join(tokens(b)))


def _partial_token_set(ta, tb):
    both, only_a, only_b = set_parts(ta, tb)
    if both:
        return 100.0
    if not only_a and not only_b:
        return 0.0
    return partial_str(join(only_a), join(only_b))


def partial_token_set_ratio(a, b):
    return _partial_token_set(tokens(a), tokens(b))


def partial_token_ratio(a, b):
    return max(partial_token_sort_ratio(a, b), partial_token_set_ratio(a, b))


def _partial_token_ratio_sc(ta, tb, cutoff):
    both, only_a, only_b = set_parts(ta, tb)
    if both:
        return 100.0
    if not only_a and not only_b:
        return 0.0
    r1 = partial_str(join(ta), join(tb))
    if r1 == 100:
        return 100.0
    if len(set(ta)) == len(ta) and len(set(tb)) == len(tb):
        return r1
    r2 = partial_str(join(only_a), join(only_b))
    return r2 if r2 >= max(r1, cutoff) else r1


def wratio(a, b, cut=0.0):
    """The weighted ratio before the cutoff rule; `cut` is the score cutoff
    (0 when absent), which steers its partial token step."""
    ea, eb = elements(a), elements(b)
    if not ea or not eb:
        return 0.0
    r = ratio_of(ea, eb)
    if r == 100:
        return 100.0
    len_ratio = max(len(ea), len(eb)) / min(len(ea), len(eb))
    ta, tb = tokens(a), tokens(b)
    if len_ratio < 1.5:
        best = max(ratio_of(join(ta), join(tb)), _token_set(ta, tb))
        return max(r, best * 0.95) if best > 0 else r
    scale = 0.9 if len_ratio <= 8.0 else 0.6
    end = max(r, partial_vecs(ea, eb) * scale)
    if end == 100:
        return 100.0
    ptr = _partial_token_ratio_sc(ta, tb, max(max(r, cut) / scale, end) / 0.95)
    return max(end, ptr * 0.95 * scale)


SCORERS = {
    "fuzz_ratio": ratio,
    "fuzz_qratio": qratio,
    "fuzz_partial_ratio": partial_ratio,
    "fuzz_token_sort_ratio": token_sort_ratio,
    "fuzz_token_set_ratio": token_set_ratio,
    "fuzz_token_ratio": token_ratio,
    "fuzz_partial_token_sort_ratio": partial_token_sort_ratio,
    "fuzz_partial_token_set_ratio": partial_token_set_ratio,
    "fuzz_partial_token_ratio": partial_token_ratio,
}


def score(name, a, b, cutoff=None):
    """The scorer's result with the cutoff rule (None: no cutoff; NaN rejects
    nothing)."""
    if name == "fuzz_wratio":
        cut = cutoff if cutoff is not None and cutoff == cutoff else 0.0
        s = wratio(a, b, cut)
        if s == 100:
            return s
    else:
        s = SCORERS[name](a, b)
    if cutoff is not None and s < cutoff:
        return 0.0
    return s
