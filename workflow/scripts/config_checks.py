"""Checks of the workflow's configuration and sample names, run while Snakemake reads the
Snakefile, before any job: each finds the first fault and raises ConfigError with one line that
names the key or the sample. Plain functions of plain values, so that a test can call them
without Snakemake."""

import re

# Whole-number keys: default, lowest and highest value.
NUMBERS = {
    "replicates": (0, 0, 1024),
    "threads": (4, 1, 1024),
    "talvo_hits_threads": (2, 0, 1024),
    "mapper_threads": (8, 1, 1024),
    "max_fragment_length": (1000, 1, 1000000),
}

# Whole-number keys without a default (absent or empty: not given): lowest and highest value.
OPTIONAL_NUMBERS = {
    "fragment_length": (1, 1000000),
    "fragment_sd": (0, 1000),
}

# Keys that name one of a few words; the first is the default.
CHOICES = {
    "mapper": ("salmon", "bowtie2"),
}

# Boolean keys and their defaults.
FLAGS = {
    "keep_hits": True,
    "keep_samples": False,
    "swish": False,
    "multiqc": True,
}

SAMPLE_WILDCARD = re.compile(r"\{sample(,[^}]*)?\}")


class ConfigError(Exception):
    pass


def shown(value):
    """A configuration value as YAML would write it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return "" if value is None else str(value)


def checked_number(key, value, low, high):
    # YAML reads true as a bool, which Python counts as the integer 1.
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ConfigError(f"{key}: '{shown(value)}' is not a whole number from {low} to {high}")
    return value


def whole_number(config, key):
    default, low, high = NUMBERS[key]
    return checked_number(key, config.get(key, default), low, high)


def optional_whole_number(config, key):
    """The value of an OPTIONAL_NUMBERS key, or None when it is absent or empty."""
    value = config.get(key)
    if value is None or value == "":
        return None
    return checked_number(key, value, *OPTIONAL_NUMBERS[key])


def fragment_options(config):
    """talvo-hits' words for the fragment lengths of fragment_length and fragment_sd."""
    length = optional_whole_number(config, "fragment_length")
    sd = optional_whole_number(config, "fragment_sd")
    if sd is not None and length is None:
        raise ConfigError("fragment_sd: needs fragment_length, the mean of the fragment lengths")
    words = ["--fragment-length", str(length)] if length is not None else []
    return words + (["--fragment-sd", str(sd)] if sd is not None else [])


def flag(config, key):
    value = config.get(key, FLAGS[key])
    # Snakemake's --config KEY=false hands the word over as it is.
    if value in ("true", "false"):
        return value == "true"
    if not isinstance(value, bool):
        raise ConfigError(f"{key}: '{shown(value)}' is neither true nor false")
    return value


def choice(config, key):
    words = CHOICES[key]
    value = config.get(key, words[0])
    if value not in words:
        raise ConfigError(f"{key}: '{shown(value)}' is neither " + " nor ".join(words))
    return value


def check_values(config):
    """Checks every whole-number, boolean and choice key that the configuration holds or
    defaults, and the fragment lengths."""
    for key in NUMBERS:
        whole_number(config, key)
    fragment_options(config)
    for key in FLAGS:
        flag(config, key)
    for key in CHOICES:
        choice(config, key)
    if flag(config, "swish") and not whole_number(config, "replicates"):
        raise ConfigError("swish: true needs replicates: N (swish works on the replicates)")


def output_suffixes(patterns):
    """The suffixes that follow a sample's name in the file names of `patterns` (paths with a
    {sample} wildcard; others are ignored): the whole text after the name up to the next '/',
    and every start of it that ends before a '.', so '{sample}.gene.talvo' gives '.gene' and
    '.gene.talvo'."""
    suffixes = set()
    for pattern in patterns:
        for match in SAMPLE_WILDCARD.finditer(pattern):
            rest = pattern[match.end() :].split("/", 1)[0]
            cuts = [i for i, c in enumerate(rest) if c == "." and i > 0] + [len(rest)]
            suffixes.update(rest[:cut] for cut in cuts if cut > 0)
    return suffixes


def check_sample_names(names, suffixes):
    """Refuses a sample whose name is another sample's name plus a suffix of the outputs: the
    two would write, or be taken for, the same files ('a' and 'a.gene' both give a.gene.talvo).
    """
    known = set(names)
    for name in names:
        for suffix in sorted(suffixes, key=len):
            stem = name[: -len(suffix)]
            if name.endswith(suffix) and stem in known:
                raise ConfigError(
                    f"sample '{name}': its files would collide with those of sample '{stem}' "
                    f"(a sample name must not be another's plus '{suffix}')"
                )
