#!/usr/bin/env python3
"""Build the benchmark data from text every Debian machine already has.

Sources
  * /usr/share/dict/words from Debian's ``wamerican`` package;
  * ``apt-cache dumpavail``: the name and the (one-line) description of every
    package apt knows about.

Every input is sorted and deduplicated before a seeded ``random.Random``
draws from it, so the same sources always give the same files, whatever order
the tools print them in. The descriptions depend on the apt lists of the day
(``apt-get update``); ``manifest.json`` records a digest of both sources, so a
figure can always be traced to the exact data it came from.

Outputs, under bench/data/generated/ (never committed):
  word_pairs.tsv     1,000,000 pairs of words: half of them a word and a
                     seeded misspelling of it (1-2 edits, transpositions
                     among them), half two unrelated words
  medium_pairs.tsv   10,000 pairs of 100-300 characters of description text,
                     the second a copy of the first with ~10% seeded edits
  long_pairs.tsv     100 such pairs of 5,000 characters
  packages.tsv       package name <TAB> description, sorted by name
  package_names.txt  the package names, one a line, sorted
  queries.tsv        1,000 queries: a run of 2-4 words from a description
                     with 1-2 seeded typos <TAB> the package it came from
                     <TAB> the words before the typos
  manifest.json      counts, seed, digests of the sources and outputs

Run it again and it rebuilds only when a source, the seed or this script's
format version changed (``--force`` rebuilds anyway).
"""

import argparse
import hashlib
import json
import os
import random
import string
import subprocess
import sys
import time

FORMAT_VERSION = 1
DEFAULT_SEED = 20240521
WORDS_PATH = "/usr/share/dict/words"

N_WORD_PAIRS = 1_000_000
N_MEDIUM_PAIRS = 10_000
MEDIUM_LEN = (100, 300)
N_LONG_PAIRS = 100
LONG_LEN = 5_000
EDIT_FRACTION = 0.10
N_QUERIES = 1_000

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join(HERE, "generated")

LOWER = string.ascii_lowercase


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_words():
    with open(WORDS_PATH, "rb") as f:
        raw = f.read()
    words = sorted({w for w in raw.decode("utf-8").split("\n") if w.strip()})
    return words, sha256_bytes(raw)


def read_packages():
    """Return sorted [(name, description)] from apt-cache dumpavail."""
    try:
        raw = subprocess.run(["apt-cache", "dumpavail"], check=True,
                             stdout=subprocess.PIPE).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"make_data: apt-cache dumpavail failed: {e}")
    seen = {}
    name = None
    for line in raw.decode("utf-8", "replace").split("\n"):
        if line.startswith("Package: "):
            name = line[9:].strip()
        elif line.startswith("Description: ") and name is not None:
            # Collapse whitespace so that no tab or newline survives into the
            # TSV files.
            desc = " ".join(line[13:].split())
            if desc:
                # One description per name; the smallest wins so that the
                # choice never depends on the order apt prints versions in.
                if name not in seen or desc < seen[name]:
                    seen[name] = desc
        elif not line:
            name = None
    if len(seen) < 1000:
        sys.exit("make_data: apt-cache dumpavail knows fewer than 1,000 "
                 "packages; run 'apt-get update' first")
    return sorted(seen.items()), sha256_bytes(raw)


# -- seeded edits -------------------------------------------------------------

def misspell(rng, word, n_edits):
    """Apply n_edits typing errors: substitution, insertion, deletion or a
    transposition of two neighbours, each at a random place."""
    w = list(word)
    for _ in range(n_edits):
        op = rng.randrange(4)
        if op == 0 and w:                       # substitution
            i = rng.randrange(len(w))
            w[i] = rng.choice(LOWER)
        elif op == 1:                           # insertion
            w.insert(rng.randrange(len(w) + 1), rng.choice(LOWER))
        elif op == 2 and len(w) > 1:            # deletion
            del w[rng.randrange(len(w))]
        elif len(w) > 1:                        # transposition
            i = rng.randrange(len(w) - 1)
            w[i], w[i + 1] = w[i + 1], w[i]
        else:
            w.append(rng.choice(LOWER))
    return "".join(w)


def perturb(rng, text, alphabet, fraction):
    """Apply round(len * fraction) random substitutions, insertions and
    deletions, characters drawn from the text's own alphabet (weighted by use),
    so the copy is about `fraction` away from the original."""
    t = list(text)
    for _ in range(max(1, round(len(text) * fraction))):
        op = rng.randrange(3)
        if op == 0 and t:
            t[rng.randrange(len(t))] = rng.choice(alphabet)
        elif op == 1 or not t:
            t.insert(rng.randrange(len(t) + 1), rng.choice(alphabet))
        else:
            del t[rng.randrange(len(t))]
    return "".join(t)


# -- builders -----------------------------------------------------------------

def build_word_pairs(rng, words):
    out = []
    choice = rng.choice
    for _ in range(N_WORD_PAIRS):
        a = choice(words)
        if rng.random() < 0.5:
            b = misspell(rng, a, 1 + (rng.random() < 0.3))
        else:
            b = choice(words)
        out.append(f"{a}\t{b}")
    return out


def build_text_pairs(rng, corpus, alphabet, count, lengths):
    out = []
    for _ in range(count):
        n = rng.randint(*lengths)
        start = rng.randrange(len(corpus) - n)
        a = corpus[start:start + n]
        b = perturb(rng, a, alphabet, EDIT_FRACTION)
        out.append(f"{a}\t{b}")
    return out


def build_queries(rng, packages):
    out = []
    candidates = [(n, d.split()) for n, d in packages]
    candidates = [(n, ws) for n, ws in candidates if len(ws) >= 2]
    while len(out) < N_QUERIES:
        name, ws = rng.choice(candidates)
        k = min(len(ws), rng.randint(2, 4))
        start = rng.randrange(len(ws) - k + 1)
        clean = " ".join(ws[start:start + k])
        # Typos land inside one word at a time, so the word boundaries a
        # tokenising scorer relies on survive.
        tokens = clean.split(" ")
        for _ in range(1 + (rng.random() < 0.4)):
            i = rng.randrange(len(tokens))
            tokens[i] = misspell(rng, tokens[i], 1)
        query = " ".join(t for t in tokens if t)
        if query:
            out.append(f"{query}\t{name}\t{clean}")
    return out


def write_lines(name, lines):
    path = os.path.join(OUT_DIR, name)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines))
        f.write("\n")
    os.replace(tmp, path)
    return sha256_file(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    ap.add_argument("--force", action="store_true",
                    help="rebuild even when the manifest says it is current")
    args = ap.parse_args()

    t0 = time.perf_counter()
    words, words_digest = read_words()
    packages, packages_digest = read_packages()
    key = {"format": FORMAT_VERSION, "seed": args.seed,
           "words_sha256": words_digest, "dumpavail_sha256": packages_digest}

    manifest_path = os.path.join(OUT_DIR, "manifest.json")
    if not args.force and os.path.exists(manifest_path):
        try:
            with open(manifest_path) as f:
                old = json.load(f)
            if old.get("key") == key and all(
                    os.path.exists(os.path.join(OUT_DIR, n))
                    for n in old.get("files", {})):
                print(f"bench data is current ({OUT_DIR})")
                return
        except (OSError, ValueError):
            pass

    os.makedirs(OUT_DIR, exist_ok=True)
    files = {}

    # Each output has its own stream, so that adding or resizing one never
    # changes the others.
    files["word_pairs.tsv"] = write_lines(
        "word_pairs.tsv", build_word_pairs(random.Random(f"{args.seed}/words"), words))

    # The description corpus for the long texts: every description once, in a
    # seeded order, joined by blanks.
    descs = [d for _, d in packages]
    random.Random(f"{args.seed}/corpus").shuffle(descs)
    corpus = " ".join(descs)
    alphabet = corpus[:200_000]   # drawing from a prefix keeps the letter mix
    files["medium_pairs.tsv"] = write_lines(
        "medium_pairs.tsv",
        build_text_pairs(random.Random(f"{args.seed}/medium"), corpus, alphabet,
                         N_MEDIUM_PAIRS, MEDIUM_LEN))
    files["long_pairs.tsv"] = write_lines(
        "long_pairs.tsv",
        build_text_pairs(random.Random(f"{args.seed}/long"), corpus, alphabet,
                         N_LONG_PAIRS, (LONG_LEN, LONG_LEN)))

    files["packages.tsv"] = write_lines(
        "packages.tsv", [f"{n}\t{d}" for n, d in packages])
    files["package_names.txt"] = write_lines(
        "package_names.txt", [n for n, _ in packages])
    files["queries.tsv"] = write_lines(
        "queries.tsv", build_queries(random.Random(f"{args.seed}/queries"), packages))

    manifest = {
        "key": key,
        "counts": {"words": len(words), "packages": len(packages),
                   "word_pairs": N_WORD_PAIRS, "medium_pairs": N_MEDIUM_PAIRS,
                   "long_pairs": N_LONG_PAIRS, "queries": N_QUERIES},
        "files": files,
    }
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")
    print(f"bench data built in {time.perf_counter() - t0:.1f} s ({OUT_DIR}): "
          f"{len(words)} words, {len(packages)} packages")


if __name__ == "__main__":
    main()
