"""What is measured: data sets, and per task one adapter per peer.

A task names the `_sorvane` function it measures, the data sets it runs on,
its reference (a plain-Python definition from tests/reference.py, which is also the
"Python loop" column) and an adapter for every peer that computes the same
thing. An adapter is a zero-argument factory that returns the callable to time
(taking the same arguments as the `_sorvane` function) or raises Unavailable.
Factories run inside the measuring process, so a peer that does not exist
under an interpreter (edlib under PyPy) or a function that `_sorvane` does not
have yet just shows as "n/a".

To add a task: append a Task to TASKS. To add a peer: add its column name to
PEERS and an entry to the `peers` of the tasks it serves.
"""

import importlib
import operator
import os
import sys

# The plain-Python reference lives with the tests, which use it too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import reference as ref  # noqa: E402


class Unavailable(Exception):
    """The adapter cannot run here; the message says why."""


# Column order of the table. The Python loop and the call floor are added to
# every task by the harness.
PEERS = ["C-API road", "jellyfish", "edlib", "textdistance"]
NATIVE = "C-API road"
EXTERNAL = ["jellyfish", "edlib", "textdistance"]   # the other libraries among the peers
OURS = "_sorvane"
LOOP = "Python loop"
FLOOR = "call floor"


def _import(name):
    try:
        return importlib.import_module(name)
    except ImportError as e:
        # numpy's import error runs to a page of advice; its last line names the cause.
        reason = str(e).strip().splitlines()[-1] if str(e).strip() else type(e).__name__
        if reason.startswith("Original error was: "):
            reason = reason[len("Original error was: "):]
        raise Unavailable(f"{name} is not installed for this interpreter ({reason})") from None


def ours(fn_name):
    def make():
        mod = _import("_sorvane")
        fn = getattr(mod, fn_name, None)
        if fn is None:
            raise Unavailable(f"_sorvane has no {fn_name} yet")
        return fn
    return make


def native(fn_name):
    """Under PyPy, the function without its cffi road: every call through
    the interpreter's C-API emulation, as before that road existed."""
    def make():
        fn = ours(fn_name)()
        if not hasattr(fn, "__wrapped__"):
            raise Unavailable("no other road than the _sorvane column's here")
        return fn.__wrapped__
    return make


def jellyfish(fn_name):
    def make():
        return getattr(_import("jellyfish"), fn_name)
    return make


def jellyfish_impl():
    """'C' or 'Python': under PyPy jellyfish falls back to pure Python."""
    try:
        import jellyfish as jf
        return getattr(jf, "library", "?")
    except ImportError:
        return None


def textdistance(cls_name, method, **options):
    # external=False: textdistance otherwise hands the work to whatever
    # faster library it finds installed (jellyfish among them), and we would
    # time that library twice.
    def make():
        td = _import("textdistance")
        return getattr(getattr(td, cls_name)(external=False, **options), method)
    return make


def textdistance_gotoh():
    # textdistance scores a similarity with a gap of k costing
    # gap_open + (k - 1) * gap_ext; with these arguments it is the negated
    # distance for our defaults (open 1.0, extend 0.5, substitution 1.0).
    def make():
        td = _import("textdistance")
        _import("numpy")   # textdistance's Gotoh needs it
        score = td.Gotoh(gap_open=1.5, gap_ext=0.5, sim_func=lambda a, b: 0 if a == b else -1,
                         external=False)

        def gotoh(a, b):
            return -score(a, b)
        return gotoh
    return make


def textdistance_indel():
    def make():
        td = _import("textdistance")
        lcs = td.LCSSeq(external=False).similarity

        def indel(a, b):
            return len(a) + len(b) - 2 * lcs(a, b)
        return indel
    return make


def edlib_levenshtein():
    def make():
        align = _import("edlib").align

        def levenshtein(a, b):
            return align(a, b)["editDistance"]
        return levenshtein
    return make


def edlib_path():
    """The alignment path, as the edit scripts compute one."""
    def make():
        align = _import("edlib").align

        def path(a, b):
            return align(a, b, task="path")
        return path
    return make


def cigar_edits(result):
    """The number of edits on edlib's path (every cigar run but matches)."""
    cigar, count, n = result["cigar"] or "", 0, ""
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            count += int(n) if ch != "=" else 0
            n = ""
    return count


class Data:
    """A data set: `timed` items at most are read from a generated file; the
    first `check` of them are compared with the reference before any timing."""

    def __init__(self, name, label, noun, path, timed, check, column=None,
                 keep=None, derive=None, distinct=None, fresh=False, peers=None):
        self.name = name
        self.label = label          # what the table says about it
        self.noun = noun            # what one item is, in plural
        self.path = path            # under bench/data/generated
        self.timed = timed
        self.check = check
        self.column = column        # None: pairs; k: the k-th field alone
        self.keep = keep            # optional filter on items
        self.derive = derive        # optional item -> item
        # The first `distinct` items, repeated up to `timed`: the same few
        # objects again and again stay in the caches, so the figure is the
        # call and the kernel, not the memory traffic of fresh strings.
        self.distinct = distinct
        # New str objects for every timed pass: PyPy's C-API emulation
        # materialises each object once, so reused objects hide its cost.
        self.fresh = fresh
        # The other libraries that take such items (None: all of them);
        # the rest show "n/a" (most take text only).
        self.peers = peers


def _ascii_word(w):
    return w.isascii() and w.isalpha()


def _needle_pair(pair):
    """A 10-20-character slice of the first text (a deterministic place and
    length), and the second text: a short needle to find in a longer text."""
    a, b = pair
    n = 10 + len(a) % 11
    start = (len(a) * 7919) % (len(a) - n + 1)
    return (a[start:start + n], b)


_CYRILLIC = str.maketrans("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
                          "абцдефгхийклмнопярстужвьызАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗ")


def _cyrillic(pair):
    """The pair spelt in Cyrillic letters, one for each Latin letter."""
    return tuple(s.translate(_CYRILLIC) for s in pair)


def _as_ints(pair):
    """The pair as sequences of 64-bit integers, one per character (the
    character's code times a large odd constant, as hashed tokens look):
    every value is wide, so the kernels' maps of wide values hold them."""
    return tuple([ord(c) * 0x9E3779B97F4A7C15 % 2**64 for c in s] for s in pair)


def _one_kind(pair):
    # Gotoh and the n-gram scores refuse to compare an ASCII text with one
    # holding a non-ASCII character (bytes against code points).
    return pair[0].isascii() == pair[1].isascii()


DATA = {d.name: d for d in [
    Data("words", "word pairs (100k of 1M)", "word pairs", "word_pairs.tsv",
         timed=100_000, check=2_000),
    Data("words_cached", "word pairs, 1,000 repeated (cached)", "cached word pairs",
         "word_pairs.tsv", timed=100_000, check=1_000, distinct=1_000),
    Data("words_fresh", "word pairs, new str objects each pass (100k of 1M)", "word pairs",
         "word_pairs.tsv", timed=100_000, check=2_000, fresh=True),
    Data("cyrillic_fresh", "word pairs in Cyrillic letters, new str objects each pass (100k of 1M)",
         "word pairs", "word_pairs.tsv", timed=100_000, check=2_000, derive=_cyrillic, fresh=True),
    Data("text200", "text pairs, 100-300 chars (10k)", "100-300-char pairs",
         "medium_pairs.tsv",
         timed=10_000, check=100),
    Data("word_ints", "word pairs as sequences of 64-bit integers (100k of 1M)", "integer sequence pairs",
         "word_pairs.tsv", timed=100_000, check=2_000, derive=_as_ints, peers=("textdistance",)),
    Data("text200_ints", "text pairs as sequences of 64-bit integers, 100-300 items (10k)",
         "100-300-item integer sequence pairs", "medium_pairs.tsv",
         timed=10_000, check=100, derive=_as_ints, peers=("textdistance",)),
    Data("text5k", "text pairs, 5,000 chars (100)", "5,000-char pairs",
         "long_pairs.tsv",
         timed=100, check=3),
    Data("needle200", "10-20-char needle in a 100-300-char text (10k)", "needle-text pairs",
         "medium_pairs.tsv",
         timed=10_000, check=100, derive=_needle_pair),
    Data("words1", "word pairs of one text kind (100k of 1M)", "word pairs", "word_pairs.tsv",
         timed=100_000, check=2_000, keep=_one_kind),
    Data("words1_cached", "word pairs of one text kind, 1,000 repeated (cached)",
         "cached word pairs", "word_pairs.tsv",
         timed=100_000, check=1_000, keep=_one_kind, distinct=1_000),
    Data("text200_1", "text pairs of one text kind, 100-300 chars (10k)", "100-300-char pairs",
         "medium_pairs.tsv", timed=10_000, check=100, keep=_one_kind),
    # jellyfish's Soundex treats non-letters differently (it does not skip
    # them), so Soundex is compared on words made of ASCII letters only.
    Data("letters", "words, ASCII letters (100k)", "words",
         "word_pairs.tsv",
         timed=100_000, check=5_000, column=0, keep=_ascii_word),
    Data("letters_cached", "words, ASCII letters, 1,000 repeated (cached)",
         "cached words", "word_pairs.tsv",
         timed=100_000, check=1_000, column=0, keep=_ascii_word, distinct=1_000),
]}


class Task:
    def __init__(self, name, data, reference, peers, arity=2, tolerance=0.0,
                 fn_name=None, answers=None, unchecked=()):
        self.name = name
        # Column -> what of a result is compared with the reference (the
        # conversion is outside the timed passes); columns in `unchecked`
        # compute a different measure and are timed only.
        self.answers = answers or {}
        self.unchecked = set(unchecked)
        self.fn_name = fn_name or name
        self.data = data
        self.reference = reference
        self.peers = peers
        self.arity = arity
        self.tolerance = tolerance   # for float results

    def adapters(self):
        """Column name -> factory, in table order."""
        out = {OURS: ours(self.fn_name)}
        for p in PEERS:
            if p in self.peers:
                out[p] = self.peers[p]
        out[LOOP] = lambda: self.reference
        # The interpreter's own floor: a loop calling a built-in that does
        # nothing with the same arguments, i.e. the cost of a call itself.
        out[FLOOR] = (lambda: operator.is_not) if self.arity == 2 else (lambda: operator.not_)
        return out


TASKS = [
    Task("levenshtein_distance", ["words", "words_cached", "words_fresh", "cyrillic_fresh", "text200", "text5k",
                                  "word_ints", "text200_ints"],
         ref.levenshtein_distance,
         {"C-API road": native("levenshtein_distance"),
          "jellyfish": jellyfish("levenshtein_distance"),
          "edlib": edlib_levenshtein(),
          "textdistance": textdistance("Levenshtein", "distance")}),
    Task("indel_distance", ["words", "words_cached", "text200", "text5k", "word_ints", "text200_ints"],
         ref.indel_distance,
         {"textdistance": textdistance_indel()}),
    Task("damerau_levenshtein_distance", ["words", "words_cached", "text200"],
         ref.damerau_levenshtein_distance,
         {"jellyfish": jellyfish("damerau_levenshtein_distance"),
          "textdistance": textdistance("DamerauLevenshtein", "distance",
                                       restricted=False)}),
    Task("osa_distance", ["words", "words_cached", "text200", "word_ints", "text200_ints"],
         ref.osa_distance,
         {"textdistance": textdistance("DamerauLevenshtein", "distance",
                                       restricted=True)}),
    Task("lcs_seq_similarity", ["words", "words_cached", "text200", "word_ints", "text200_ints"],
         ref.lcs_seq_similarity,
         {"textdistance": textdistance("LCSSeq", "similarity")}),
    Task("hamming_distance", ["words", "words_cached", "text200"],
         ref.hamming_distance,
         {"jellyfish": jellyfish("hamming_distance"),
          "textdistance": textdistance("Hamming", "distance")}),
    Task("jaro_similarity", ["words", "words_cached", "text200", "word_ints", "text200_ints"],
         ref.jaro_similarity,
         {"jellyfish": jellyfish("jaro_similarity"),
          "textdistance": textdistance("JaroWinkler", "similarity",
                                       winklerize=False)},
         tolerance=1e-9),
    Task("jaro_winkler_similarity", ["words", "words_cached", "words_fresh", "cyrillic_fresh", "text200"],
         ref.jaro_winkler_similarity,
         {"C-API road": native("jaro_winkler_similarity"),
          "jellyfish": jellyfish("jaro_winkler_similarity"),
          "textdistance": textdistance("JaroWinkler", "similarity")},
         tolerance=1e-9),
    # No peer has these two; the loop and the call floor frame them.
    Task("prefix_distance", ["words", "words_cached", "text200"], ref.prefix_distance, {}),
    Task("postfix_distance", ["words", "words_cached", "text200"], ref.postfix_distance, {}),
    Task("indel_normalized_similarity", ["words", "words_cached", "words_fresh", "cyrillic_fresh", "text200"],
         ref.indel_normalized_similarity, {"C-API road": native("indel_normalized_similarity")}),
    # The ratio scorers; no peer computes them (jellyfish's per-pair
    # similarities are other measures), the loop and the floor frame them.
    Task("fuzz_ratio", ["words", "words_cached", "words_fresh", "cyrillic_fresh", "text200", "word_ints",
                        "text200_ints"], ref.fuzz_ratio,
         {"C-API road": native("fuzz_ratio")}),
    Task("fuzz_qratio", ["words", "words_cached", "text200"], ref.fuzz_qratio, {}),
    Task("fuzz_wratio", ["words", "words_cached", "text200"], ref.fuzz_wratio, {}),
    Task("fuzz_partial_ratio", ["words", "words_cached", "text200", "needle200", "word_ints", "text200_ints"],
         ref.fuzz_partial_ratio, {}),
    Task("fuzz_partial_ratio_alignment", ["words", "words_cached", "needle200"], ref.fuzz_partial_ratio_alignment, {}),
    Task("fuzz_token_sort_ratio", ["words", "words_cached", "text200"], ref.fuzz_token_sort_ratio, {}),
    Task("fuzz_token_set_ratio", ["words", "words_cached", "text200"], ref.fuzz_token_set_ratio, {}),
    Task("fuzz_token_ratio", ["words", "words_cached", "text200"], ref.fuzz_token_ratio, {}),
    Task("fuzz_partial_token_sort_ratio", ["words", "words_cached", "text200"], ref.fuzz_partial_token_sort_ratio, {}),
    Task("fuzz_partial_token_set_ratio", ["words", "words_cached", "text200"], ref.fuzz_partial_token_set_ratio, {}),
    Task("fuzz_partial_token_ratio", ["words", "words_cached", "text200"], ref.fuzz_partial_token_ratio, {}),
    # Edit scripts: ours and edlib's path are compared by their number of
    # edits. edlib has no Indel alignment; its Levenshtein path is timed
    # beside ours for scale, its answer is not checked.
    Task("levenshtein_editops", ["text200", "text5k"],
         ref.levenshtein_editops,
         {"edlib": edlib_path()},
         answers={OURS: len, "edlib": cigar_edits}),
    Task("indel_editops", ["text200", "text5k"],
         ref.indel_editops,
         {"edlib": edlib_path()},
         answers={OURS: len}, unchecked={"edlib"}),
    Task("gotoh_distance", ["words1", "words1_cached", "text200_1"],
         ref.gotoh_distance,
         {"textdistance": textdistance_gotoh()},
         tolerance=1e-9),
    Task("jaccard", ["words1", "words1_cached", "text200_1", "word_ints", "text200_ints"],
         ref.jaccard,
         {"textdistance": textdistance("Jaccard", "similarity", qval=2)},
         tolerance=1e-12),
    Task("sorensen_dice", ["words1", "words1_cached", "text200_1", "word_ints", "text200_ints"],
         ref.sorensen_dice,
         {"textdistance": textdistance("Sorensen", "similarity", qval=2)},
         tolerance=1e-12),
    Task("soundex_encode", ["letters", "letters_cached"],
         ref.soundex_encode,
         {"jellyfish": jellyfish("soundex")},
         arity=1),
]

TASKS_BY_NAME = {t.name: t for t in TASKS}
