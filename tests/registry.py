"""The module's registration order: every name `_sorvane.__all__` may hold, in order."""

METRIC_FAMILIES = [
    ("levenshtein", True), ("hamming", True), ("indel", True), ("jaro", False),
    ("jaro_winkler", False), ("lcs_seq", True), ("osa", False),
    ("damerau_levenshtein", False), ("prefix", False), ("postfix", False),
]

def _metric_names():
    for family, edit_scripts in METRIC_FAMILIES:
        kinds = ["distance", "similarity", "normalized_distance", "normalized_similarity"]
        if edit_scripts:
            kinds += ["editops", "opcodes"]
        for kind in kinds:
            yield f"{family}_{kind}"

REGISTRATION_ORDER = [
    "Editop", "Editops", "Opcode", "Opcodes", "MatchingBlock", "ScoreAlignment",
    "default_process", "extract", "extract_one", "extract_iter", "cdist",
    "BM25Index", "BM25L", "BM25Plus", "BM25T", "HybridSearchIndex",
    "cosine_similarity_matrix", "MultiJoiner",
    "fuzz_ratio", "fuzz_partial_ratio", "fuzz_partial_ratio_alignment", "fuzz_token_sort_ratio",
    "fuzz_token_set_ratio", "fuzz_token_ratio", "fuzz_partial_token_sort_ratio",
    "fuzz_partial_token_set_ratio", "fuzz_partial_token_ratio", "fuzz_wratio", "fuzz_qratio",
    *_metric_names(),
    "soundex_encode", "soundex_distance", "soundex_similarity", "soundex_normalized_similarity",
    "soundex_normalized_distance",
    "gotoh_distance", "gotoh_similarity", "gotoh_normalized_distance", "gotoh_normalized_similarity",
    "sorensen_dice", "jaccard",
    "BKTree",
]

CLASSES = {"Editop", "Editops", "Opcode", "Opcodes", "MatchingBlock", "ScoreAlignment",
           "BM25Index", "BM25L", "BM25Plus", "BM25T", "HybridSearchIndex", "MultiJoiner", "BKTree"}
RECORD_CLASSES = {"Editop", "Editops", "Opcode", "Opcodes", "MatchingBlock", "ScoreAlignment"}
