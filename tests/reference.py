"""Plain-Python definitions of the measures, shared by the tests and the
benchmarks.

They serve three times: as the differential reference of the tests, as the
reference that every benchmark adapter's answers are checked against before
it is timed, and as the benchmarks' "Python loop" column, the speed of the
obvious code a user would write without any library. So they are written to
be obviously right, not fast: textbook dynamic programmes, one cell at a time,
in the exact order of floating-point operations the module documents (the
Jaro family must agree to the last bit).

All functions take two sequences of comparable items (str, bytes, lists) and
use nothing beyond the standard library, so they run unchanged under CPython
and PyPy.
"""

import math


U64 = 2**64 - 1


def levenshtein_distance(s1, s2, insertion=1, deletion=1, substitution=1):
    """Edit distance under per-operation costs (default: unit costs).
    Python integers never wrap; the result is clamped to 64 bits like the
    module's saturating sums."""
    prev = [j * insertion for j in range(len(s2) + 1)]
    for i, c1 in enumerate(s1, 1):
        cur = [i * deletion]
        for j, c2 in enumerate(s2, 1):
            cur.append(min(prev[j] + deletion,                                   # delete c1
                           cur[j - 1] + insertion,                               # insert c2
                           prev[j - 1] + (0 if c1 == c2 else substitution)))     # replace or keep
        prev = cur
    return min(prev[-1], U64)


def levenshtein_maximum(l1, l2, insertion=1, deletion=1, substitution=1):
    """The largest weighted distance between lengths l1 and l2: delete
    everything and insert everything, or replace along the shorter one."""
    if l1 < l2:
        alt = substitution * l1 + insertion * (l2 - l1)
    else:
        alt = substitution * l2 + deletion * (l1 - l2)
    return min(deletion * l1 + insertion * l2, alt, U64)


def lcs_length(s1, s2):
    """Length of the longest common subsequence."""
    prev = [0] * (len(s2) + 1)
    for c1 in s1:
        cur = [0]
        for j, c2 in enumerate(s2, 1):
            if c1 == c2:
                cur.append(prev[j - 1] + 1)
            else:
                cur.append(max(prev[j], cur[j - 1]))
        prev = cur
    return prev[-1]


def indel_distance(s1, s2):
    """Edit distance with insertions and deletions only."""
    return len(s1) + len(s2) - 2 * lcs_length(s1, s2)


def damerau_levenshtein_distance(s1, s2):
    """Unrestricted Damerau-Levenshtein distance (Lowrance and Wagner): an
    exchange of two neighbours costs one, and exchanged elements may be
    edited again."""
    l1, l2 = len(s1), len(s2)
    if not l1:
        return l2
    if not l2:
        return l1
    maxdist = l1 + l2
    # Row r, column c: distance between s1[:r-1] and s2[:c-1]; row and
    # column 0 are a border of maxdist.
    h = [[0] * (l2 + 2) for _ in range(l1 + 2)]
    h[0][0] = maxdist
    for i in range(l1 + 1):
        h[i + 1][0] = maxdist
        h[i + 1][1] = i
    for j in range(l2 + 1):
        h[0][j + 1] = maxdist
        h[1][j + 1] = j
    last_row = {}
    for i in range(1, l1 + 1):
        db = 0
        for j in range(1, l2 + 1):
            k = last_row.get(s2[j - 1], 0)
            l = db
            cost = 0 if s1[i - 1] == s2[j - 1] else 1
            v = min(h[i][j] + cost, h[i + 1][j] + 1, h[i][j + 1] + 1)
            if k and l:
                v = min(v, h[k][l] + (i - k - 1) + 1 + (j - l - 1))
            h[i + 1][j + 1] = v
            if cost == 0:
                db = j
        last_row[s1[i - 1]] = i
    return h[l1 + 1][l2 + 1]


def osa_distance(s1, s2):
    """Optimal string alignment: like Damerau-Levenshtein, but no element is
    edited again after an exchange of two neighbours."""
    l1, l2 = len(s1), len(s2)
    d = [[0] * (l2 + 1) for _ in range(l1 + 1)]
    for i in range(l1 + 1):
        d[i][0] = i
    for j in range(l2 + 1):
        d[0][j] = j
    for i in range(1, l1 + 1):
        for j in range(1, l2 + 1):
            cost = 0 if s1[i - 1] == s2[j - 1] else 1
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost)
            if i > 1 and j > 1 and s1[i - 1] == s2[j - 2] and s1[i - 2] == s2[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + cost)
    return d[l1][l2]


def lcs_seq_similarity(s1, s2):
    return lcs_length(s1, s2)


def prefix_distance(s1, s2):
    """max(l1, l2) minus the length of the common leading run."""
    p = 0
    for a, b in zip(s1, s2):
        if a != b:
            break
        p += 1
    return max(len(s1), len(s2)) - p


def postfix_distance(s1, s2):
    """max(l1, l2) minus the length of the common trailing run."""
    q = 0
    for a, b in zip(reversed(s1), reversed(s2)):
        if a != b:
            break
        q += 1
    return max(len(s1), len(s2)) - q


def hamming_distance(s1, s2, pad=True):
    """Positions that differ; with pad (the default) the surplus of the
    longer counts as differences."""
    d = sum(1 for a, b in zip(s1, s2) if a != b)
    return d + abs(len(s1) - len(s2)) if pad else d


def jaro_similarity(s1, s2):
    l1, l2 = len(s1), len(s2)
    if not l1 or not l2:
        return 1.0 if l1 == l2 else 0.0
    h = max(l1, l2) // 2
    w = h - 1 if h else 0
    f1 = [False] * l1
    f2 = [False] * l2
    m = 0
    for p in range(l1):
        for k in range(max(0, p - w), min(l2, p + w + 1)):
            if not f2[k] and s2[k] == s1[p]:
                f1[p] = f2[k] = True
                m += 1
                break
    if not m:
        return 0.0
    a = [s1[p] for p in range(l1) if f1[p]]
    b = [s2[k] for k in range(l2) if f2[k]]
    t = sum(1 for x, y in zip(a, b) if x != y)
    return ((m / l1 + m / l2) + (m - t // 2) / m) / 3


def jaro_winkler_similarity(s1, s2, prefix_weight=0.1):
    j = jaro_similarity(s1, s2)
    if j < 0.7:
        return j
    p = 0
    for k in range(min(len(s1), len(s2), 4)):
        if s1[k] != s2[k]:
            break
        p += 1
    # No common prefix, or nothing left to gain: no bonus, whatever the
    # weight (0 x inf would be NaN). A NaN weight that enters gives NaN.
    if p == 0 or j == 1.0:
        return j
    r = j + (1 - j) * (p * prefix_weight)
    return 1.0 if r > 1.0 else r


_SOUNDEX = dict(zip("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "01230120022455012623010202"))


def soundex_encode(s):
    """American Soundex; only ASCII letters count, anything else is skipped."""
    letters = [c.upper() for c in s if ("a" <= c <= "z") or ("A" <= c <= "Z")]
    if not letters:
        return "0000"
    code = letters[0]
    last = _SOUNDEX[code]
    for c in letters[1:]:
        if len(code) == 4:
            break
        d = _SOUNDEX[c]
        if d != "0":
            if d != last:
                code += d
            last = d
        elif c not in "HW":
            last = "0"
    return code.ljust(4, "0")


# -- ratio scorers (0-100) ----------------------------------------------------
# Inputs are prepared as the module prepares them: a str is its code points,
# bytes its byte values, any other sequence its items (a one-character str
# item as its code point). For the token scorers a str is split at Unicode
# White_Space, bytes are first decoded as UTF-8 with "replace", and any
# other sequence is one single token (none when empty). Tokens are compared
# and sorted as tuples of values and joined by one space (32).
#
# Partial ratios visit every window, and window scores need many LCS
# computations: the scorers count the LCS with the textbook bit-vector
# recurrence on Python integers (Allison and Dix), which the tests check
# against lcs_length.

_WHITE_SPACE = frozenset([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def lcs_bits(a, b):
    """LCS length: bit i of s is cleared once pattern row i has gained a
    match; each text element c turns s into (s + (s & M[c])) | (s & ~M[c])."""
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


def indel_normalized_similarity(s1, s2):
    n = len(s1) + len(s2)
    return 1.0 - indel_distance(s1, s2) / n if n else 1.0


def elements(x):
    if isinstance(x, str):
        return [ord(c) for c in x]
    if isinstance(x, bytes):
        return list(x)
    return [ord(v) if isinstance(v, str) and len(v) == 1 else v for v in x]


def ratio_of(a, b):
    """100 x (1 - Indel distance / summed length); 100 for two empty ones."""
    total = len(a) + len(b)
    if total == 0:
        return 100.0
    return 100 * (1 - (total - 2 * lcs_bits(a, b)) / total)


def tokens(x):
    """The sorted tokens of an input, each a tuple of values."""
    if isinstance(x, (str, bytes)):
        text = x if isinstance(x, str) else x.decode("utf-8", "replace")
        toks, cur = [], []
        for c in text:
            if ord(c) in _WHITE_SPACE:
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


def _join(toks):
    out = []
    for i, t in enumerate(toks):
        if i:
            out.append(0x20)
        out.extend(t)
    return out


def _set_parts(ta, tb):
    a, b = sorted(set(ta)), sorted(set(tb))
    return [t for t in a if t in b], [t for t in a if t not in b], [t for t in b if t not in a]


def _combined(inter, diff):
    s = _join(inter)
    if diff and s:
        return s + [0x20] + _join(diff)
    return s if not diff else _join(diff)


def window_search(needle, hay):
    """(score, start, end) of the first best window of hay for needle, over
    the prefix windows shorter than the needle, the full-length windows and
    the suffix windows shorter than the needle, in that order."""
    n, m = len(needle), len(hay)
    if n == 0:
        return (100.0 if m == 0 else 0.0, 0, 0)
    if m == 0:
        return (0.0, 0, 0)
    windows = [(0, i) for i in range(1, min(n, m))]
    windows += [(s, min(s + n, m)) for s in range(max(m - n, 0) + 1)]
    windows += [(s, m) for s in range(m - n + 1 if m >= n else 0, m)]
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


def _partial_vecs(a, b):
    if len(b) < len(a):
        return window_search(b, a)[0]
    r = window_search(a, b)[0]
    if r == 100 or len(a) != len(b):
        return r
    return max(r, window_search(b, a)[0])


def partial_str(a, b):
    """One direction: the shorter (a on equal lengths) in the longer."""
    if len(b) < len(a):
        return window_search(b, a)[0]
    return window_search(a, b)[0]


def fuzz_ratio(s1, s2):
    return ratio_of(elements(s1), elements(s2))


def fuzz_qratio(s1, s2):
    if not elements(s1) or not elements(s2):
        return 0.0
    return fuzz_ratio(s1, s2)


def fuzz_partial_ratio(s1, s2):
    a, b = elements(s1), elements(s2)
    if not a and not b:
        return 100.0
    return _partial_vecs(a, b)


def fuzz_partial_ratio_alignment(s1, s2):
    """[score, src_start, src_end, dest_start, dest_end]."""
    a, b = elements(s1), elements(s2)
    if len(a) <= len(b):
        s, ws, we = window_search(a, b)
        res = [s, 0, len(a), ws, we]
        if s < 100 and len(a) == len(b):
            s2, ws2, we2 = window_search(b, a)
            if s2 > s:
                res = [s2, ws2, we2, 0, len(b)]
        return res
    s, ws, we = window_search(b, a)
    return [s, ws, we, 0, len(b)]


def fuzz_token_sort_ratio(s1, s2):
    return ratio_of(_join(tokens(s1)), _join(tokens(s2)))


def _token_set(ta, tb):
    both, only_a, only_b = _set_parts(ta, tb)
    if not (both or only_a or only_b):
        return 0.0
    inter = _join(both)
    first, second = _combined(both, only_a), _combined(both, only_b)
    if both:
        return max(ratio_of(inter, first), ratio_of(inter, second), ratio_of(first, second))
    return ratio_of(first, second)


def fuzz_token_set_ratio(s1, s2):
    return _token_set(tokens(s1), tokens(s2))


def fuzz_token_ratio(s1, s2):
    return max(fuzz_token_sort_ratio(s1, s2), fuzz_token_set_ratio(s1, s2))


def fuzz_partial_token_sort_ratio(s1, s2):
    return partial_str(_join(tokens(s1)), _join(tokens(s2)))


def fuzz_partial_token_set_ratio(s1, s2):
    both, only_a, only_b = _set_parts(tokens(s1), tokens(s2))
    if both:
        return 100.0
    if not only_a and not only_b:
        return 0.0
    return partial_str(_join(only_a), _join(only_b))


def fuzz_partial_token_ratio(s1, s2):
    return max(fuzz_partial_token_sort_ratio(s1, s2), fuzz_partial_token_set_ratio(s1, s2))


def _partial_token_ratio_sc(ta, tb, cutoff):
    """The partial token score of WRatio: its second comparison counts only
    when it reaches both the first and the cutoff."""
    both, only_a, only_b = _set_parts(ta, tb)
    if both:
        return 100.0
    if not only_a and not only_b:
        return 0.0
    r1 = partial_str(_join(ta), _join(tb))
    if r1 == 100:
        return 100.0
    if len(set(ta)) == len(ta) and len(set(tb)) == len(tb):
        return r1
    r2 = partial_str(_join(only_a), _join(only_b))
    return r2 if r2 >= max(r1, cutoff) else r1


def fuzz_wratio(s1, s2):
    a, b = elements(s1), elements(s2)
    if not a or not b:
        return 0.0
    r = ratio_of(a, b)
    if r == 100:
        return 100.0
    len_ratio = max(len(a), len(b)) / min(len(a), len(b))
    ta, tb = tokens(s1), tokens(s2)
    if len_ratio < 1.5:
        best = max(ratio_of(_join(ta), _join(tb)), _token_set(ta, tb))
        return max(r, best * 0.95) if best > 0 else r
    scale = 0.9 if len_ratio <= 8.0 else 0.6
    end = max(r, _partial_vecs(a, b) * scale)
    if end == 100:
        return 100.0
    ptr = _partial_token_ratio_sc(ta, tb, max(r / scale, end) / 0.95)
    return max(end, ptr * 0.95 * scale)


def fuzz_score(name, s1, s2, cutoff=None):
    """The scorer `name` with the cutoff rule: below the cutoff 0.0, equal
    passes, None or NaN reject nothing; WRatio's early 100 skips the rule."""
    s = globals()[name](s1, s2)
    if name == "fuzz_wratio" and s == 100:
        return s
    if cutoff is not None and s < cutoff:
        return 0.0
    return s


# -- edit scripts -------------------------------------------------------------

def _strip(s1, s2):
    """The common prefix length and the two middles left after the common
    prefix and then the common suffix are removed."""
    p = 0
    while p < min(len(s1), len(s2)) and s1[p] == s2[p]:
        p += 1
    a, b = s1[p:], s2[p:]
    q = 0
    while q < min(len(a), len(b)) and a[len(a) - 1 - q] == b[len(b) - 1 - q]:
        q += 1
    return p, a[:len(a) - q], b[:len(b) - q]


def _walk_back(table, a, b, p, step):
    """Records (tag, source position, destination position) of a walk from
    the last cell of the table to the first, offset by p, in the order of
    the alignment."""
    out, r, c = [], len(a), len(b)
    while r and c:
        r, c = step(table, a, b, p, r, c, out)
    out += [("delete", p + k, p) for k in range(r - 1, -1, -1)]
    out += [("insert", p, p + k) for k in range(c - 1, -1, -1)]
    return out[::-1]


def levenshtein_script(s1, s2):
    """The unit-cost edit script of the middles' full table, walked back by
    three tests in order: a deletion where one is optimal, an insertion where
    the left neighbour is below the diagonal one, else the diagonal (a
    replacement when the elements differ)."""
    p, a, b = _strip(s1, s2)
    d = [list(range(len(b) + 1))]
    for i in range(1, len(a) + 1):
        row = [i]
        for j in range(1, len(b) + 1):
            row.append(min(d[i - 1][j] + 1, row[j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])))
        d.append(row)

    def step(d, a, b, p, r, c, out):
        if d[r][c] == d[r - 1][c] + 1:
            out.append(("delete", p + r - 1, p + c))
            return r - 1, c
        if c >= 2 and d[r][c - 1] == d[r - 1][c - 1] - 1:
            out.append(("insert", p + r, p + c - 1))
            return r, c - 1
        if a[r - 1] != b[c - 1]:
            out.append(("replace", p + r - 1, p + c - 1))
        return r - 1, c - 1
    return _walk_back(d, a, b, p, step)


def indel_script(s1, s2):
    """The insertions and deletions of one LCS alignment: the middles' full
    LCS table walked back by a deletion where the row above has the same
    LCS, else the matched pair where the left neighbour's row above does,
    else an insertion."""
    p, a, b = _strip(s1, s2)
    t = [[0] * (len(b) + 1)]
    for i in range(1, len(a) + 1):
        row = [0]
        for j in range(1, len(b) + 1):
            row.append(t[i - 1][j - 1] + 1 if a[i - 1] == b[j - 1] else max(t[i - 1][j], row[j - 1]))
        t.append(row)

    def step(t, a, b, p, r, c, out):
        if t[r][c] == t[r - 1][c]:
            out.append(("delete", p + r - 1, p + c))
            return r - 1, c
        if t[r][c - 1] == t[r - 1][c - 1]:
            return r - 1, c - 1
        out.append(("insert", p + r, p + c - 1))
        return r, c - 1
    return _walk_back(t, a, b, p, step)


def _bit_masks(a):
    masks = {}
    for i, x in enumerate(a):
        masks[x] = masks.get(x, 0) | (1 << i)
    return masks, (1 << len(a)) - 1


def indel_script_bits(s1, s2):
    """`indel_script` for long inputs: the same walk, reading the LCS table
    from its columns in bit-vector form. Bit r - 1 of column c's vector is set
    exactly when t[r][c] == t[r - 1][c]; the whole table is computed, without
    any band."""
    p, a, b = _strip(s1, s2)
    masks, full = _bit_masks(a)
    cols = [full]
    s = full
    for y in b:
        u = s & masks.get(y, 0)
        s = ((s + u) | (s - u)) & full
        cols.append(s)

    def step(cols, a, b, p, r, c, out):
        if (cols[c] >> (r - 1)) & 1:
            out.append(("delete", p + r - 1, p + c))
            return r - 1, c
        if (cols[c - 1] >> (r - 1)) & 1:
            return r - 1, c - 1
        out.append(("insert", p + r, p + c - 1))
        return r, c - 1
    return _walk_back(cols, a, b, p, step)


def levenshtein_script_bits(s1, s2):
    """`levenshtein_script` for long inputs: the same walk, reading the full
    table's vertical differences column by column (Myers' bit-vector form,
    D[0][c] = c): bit r - 1 of up[c] is set when D[r][c] = D[r - 1][c] + 1,
    of down[c] when D[r][c] = D[r - 1][c] - 1."""
    p, a, b = _strip(s1, s2)
    masks, full = _bit_masks(a)
    pv, mv = full, 0
    up, down = [pv], [mv]
    for y in b:
        eq = masks.get(y, 0)
        xv = eq | mv
        xh = ((((eq & pv) + pv) & full) ^ pv) | eq
        ph = mv | (~(xh | pv) & full)
        mh = pv & xh
        ph = ((ph << 1) | 1) & full
        mh = (mh << 1) & full
        pv = mh | (~(xv | ph) & full)
        mv = ph & xv
        up.append(pv)
        down.append(mv)

    def step(t, a, b, p, r, c, out):
        up, down = t
        if (up[c] >> (r - 1)) & 1:
            out.append(("delete", p + r - 1, p + c))
            return r - 1, c
        if c >= 2 and (down[c - 1] >> (r - 1)) & 1:
            out.append(("insert", p + r, p + c - 1))
            return r, c - 1
        if a[r - 1] != b[c - 1]:
            out.append(("replace", p + r - 1, p + c - 1))
        return r - 1, c - 1
    return _walk_back((up, down), a, b, p, step)


def hamming_script(s1, s2):
    """Replacements at the differing positions, then the longer input's
    surplus as deletions or insertions."""
    out = [("replace", k, k) for k in range(min(len(s1), len(s2))) if s1[k] != s2[k]]
    if len(s2) < len(s1):
        return out + [("delete", k, len(s2)) for k in range(len(s2), len(s1))]
    return out + [("insert", len(s1), k) for k in range(len(s1), len(s2))]


def levenshtein_editops(s1, s2):
    """Number of records of the unit-cost edit script."""
    return len(levenshtein_script(s1, s2))


def indel_editops(s1, s2):
    """Number of records of the Indel edit script."""
    return len(indel_script(s1, s2))


def gotoh_cost(s1, s2, open_penalty=100, extend_penalty=50):
    """Affine-gap cost in hundredths (a gap of k costs open + k * extend, a
    substitution 100), three full tables of exact integers."""
    n, m = len(s1), len(s2)
    if not n and not m:
        return 0
    if not n or not m:
        return open_penalty + extend_penalty * (n + m)
    inf = float("inf")
    d = [[inf] * (m + 1) for _ in range(n + 1)]
    p = [[inf] * (m + 1) for _ in range(n + 1)]
    q = [[inf] * (m + 1) for _ in range(n + 1)]
    d[0][0] = 0
    for j in range(1, m + 1):
        d[0][j] = open_penalty + extend_penalty * j
    for j in range(m + 1):
        p[0][j] = 2 * open_penalty + extend_penalty * j
    for i in range(1, n + 1):
        d[i][0] = open_penalty + extend_penalty * i
        q[i][0] = 2 * open_penalty + extend_penalty * i
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            p[i][j] = min(p[i - 1][j] + extend_penalty, d[i - 1][j] + open_penalty + extend_penalty)
            q[i][j] = min(q[i][j - 1] + extend_penalty, d[i][j - 1] + open_penalty + extend_penalty)
            d[i][j] = min(d[i - 1][j - 1] + (0 if s1[i - 1] == s2[j - 1] else 100), p[i][j], q[i][j])
    return d[n][m]


def gotoh_distance(s1, s2, open_penalty=100, extend_penalty=50):
    """The affine-gap cost (gotoh_cost) in units."""
    return gotoh_cost(s1, s2, open_penalty, extend_penalty) / 100


def _bigrams(s):
    counts = {}
    for i in range(len(s) - 1):
        g = tuple(s[i:i + 2])  # a tuple: lists of items have unhashable slices
        counts[g] = counts.get(g, 0) + 1
    return counts


def _bigram_overlap(s1, s2):
    """(multiset intersection, t1 + t2) of the bigrams of s1 and s2."""
    c1, c2 = _bigrams(s1), _bigrams(s2)
    inter = sum(min(k, c2[g]) for g, k in c1.items() if g in c2)
    return inter, (len(s1) - 1) + (len(s2) - 1)


def jaccard(s1, s2):
    """Multiset Jaccard index of the bigrams (n = 2)."""
    if not s1 and not s2:
        return 1.0
    if len(s1) < 2 or len(s2) < 2:
        return 0.0
    inter, total = _bigram_overlap(s1, s2)
    return inter / (total - inter)


def sorensen_dice(s1, s2):
    """Multiset Sorensen-Dice coefficient of the bigrams (n = 2)."""
    if not s1 and not s2:
        return 1.0
    if len(s1) < 2 or len(s2) < 2:
        return 0.0
    inter, total = _bigram_overlap(s1, s2)
    return 2 * inter / total


# ---- BM25 with the Okapi weights, and its candidate pool ----
#
# Scores are formed in the documented order and grouping, so they agree to the
# bit. The tokeniser is restated for texts whose non-ASCII characters Python's
# own tables classify and lower-case the way the module's do (plain letters, no
# capital sigma, no characters newer than the interpreter's tables).

def plain_tokens(text):
    """Split at every character that is not a letter or digit (ASCII:
    0-9, A-Z, a-z only), drop empty pieces, lower-case each piece."""
    out, piece = [], ""
    for ch in text + " ":
        if ch.isalnum() if ch < "\x80" else (ch.isalpha() or ch.isnumeric()):
            piece += ch
        elif piece:
            out.append(piece.lower())
            piece = ""
    return out


def bm25_okapi_scores(corpus, query, k1=1.5, b=0.75, allowed=None):
    """One score per document: the sum over query tokens, in order and once
    per occurrence, of idf x stored weight, from -0.0. A false mask entry
    reads +0.0; positions past the mask's end keep their scores."""
    docs = [plain_tokens(t) for t in corpus]
    n = len(docs)
    avgdl = float(sum(len(d) for d in docs)) / float(n) if n else 1.0
    df = {}
    for d in docs:
        for t in set(d):
            df[t] = df.get(t, 0) + 1
    idf = {t: math.log((float(n - f) + 0.5) / (float(f) + 0.5) + 1.0) for t, f in df.items()}
    weights = []
    for d in docs:
        dl = float(len(d))
        counts = {}
        for t in d:
            counts[t] = counts.get(t, 0) + 1
        w = {}
        for t, c in counts.items():
            tf = float(c)
            w[t] = tf * (1.0 + k1) / (tf + ((dl * b) / avgdl + (1.0 - b)) * k1)
        weights.append(w)
    q = plain_tokens(query)
    scores = []
    for w in weights:
        s = -0.0
        for t in q:
            s += idf.get(t, 0.0) * w.get(t, 0.0)
        scores.append(s)
    if allowed is not None:
        for i in range(min(n, len(allowed))):
            if not allowed[i]:
                scores[i] = 0.0
    return scores


def insertion_desc(pairs):
    """Highest second member first; an entry moves forward only past
    strictly smaller ones, so ties keep their order."""
    out = []
    for e in pairs:
        i = len(out)
        while i > 0 and e[1] > out[i - 1][1]:
            i -= 1
        out.insert(i, e)
    return out


def bm25_pool(scores, n):
    """The top-n selection as (document, score), best first: over more than
    256 documents with n below their number, a bounded min-heap over the
    positive scores in document order, read in its array order; else every
    positive score in document order. Ties keep that order (insertion sort);
    past 20 entries the module's order of ties is not defined, so callers
    compare such pools only where the scores differ."""
    cands = [(d, s) for d, s in enumerate(scores) if s > 0]
    if not (len(scores) > 256 and n < len(scores)):
        return insertion_desc(cands)[:n]
    h = []
    for d, s in cands:
        if len(h) < n:
            h.append((d, s))
            p = len(h) - 1
            while p > 0 and s < h[(p - 1) // 2][1]:
                h[p] = h[(p - 1) // 2]
                p = (p - 1) // 2
            h[p] = (d, s)
        elif h and s > h[0][1]:
            p = 0
            while 2 * p + 2 < len(h):
                left, right = 2 * p + 1, 2 * p + 2
                c = right if h[right][1] <= h[left][1] else left
                if h[c][1] >= s:
                    break
                h[p] = h[c]
                p = c
            else:
                if 2 * p + 1 < len(h) and s > h[2 * p + 1][1]:
                    h[p] = h[2 * p + 1]
                    p = 2 * p + 1
            h[p] = (d, s)
    return insertion_desc(h)
