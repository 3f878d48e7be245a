"""Checks of the workflow's configuration and sample names, run while Snakemake reads the
Snakefile, before any job: each finds the first fault and raises ConfigError with one line that
names the key or the sample. Plain functions of plain values, so that a test can call them
without Snakemake."""

import csv
import difflib
import json
import os
import re
import shutil
import subprocess

# Whole-number keys: default, lowest and highest value; a highest value that is a word is the
# limit of that name that talvo-export --limits prints (program_limits).
NUMBERS = {
    "replicates": (0, 0, "replicates"),
    "blocks": (8, 1, "threads"),
    "threads": (4, 1, "threads"),
    "talvo_hits_threads": (2, 0, "threads"),
    "mapper_threads": (8, 1, "threads"),
    "max_fragment_length": (1000, 1, 1000000),
}

# The programs' limits, set from program_limits() before the checks run.
LIMITS = {}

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

# Keys whose value is text (a file name, a program, a list of options); absent or empty: the
# default.
TEXTS = (
    "samples",
    "transcripts",
    "gene_map",
    "output",
    "mapper_options",
    "talvo_hits_options",
    "multiqc_options",
    "talvo",
    "talvo_hits",
    "talvo_export",
)

# The R packages that scripts/swish.R loads.
SWISH_PACKAGES = ("tximport", "SummarizedExperiment", "fishpond")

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


def program_limits(config):
    """The limits that talvo-export (the program of the key talvo_export) prints with --limits:
    the largest number of replicates and the most threads (and blocks) of talvo and
    talvo-hits."""
    program = text(config, "talvo_export", "talvo-export")
    try:
        out = subprocess.run([program, "--limits"], capture_output=True, text=True, timeout=60)
        limits = json.loads(out.stdout) if out.returncode == 0 else None
    except (OSError, subprocess.SubprocessError, ValueError) as error:
        raise ConfigError(f"talvo_export: cannot run '{program} --limits': {error}") from None
    if not isinstance(limits, dict) or not all(
        isinstance(limits.get(k), int) for k in ("replicates", "threads")
    ):
        raise ConfigError(
            f"talvo_export: '{program} --limits' did not print the limits of talvo-export"
        )
    return limits


def whole_number(config, key):
    default, low, high = NUMBERS[key]
    high = LIMITS[high] if isinstance(high, str) else high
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
    for key in TEXTS:
        text(config, key)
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


def text(config, key, default=""):
    """The value of a TEXTS key: absent or empty gives the default; anything but text (a number,
    a list, a mapping) is refused."""
    value = config.get(key)
    if value is None or value == "":
        return default
    if not isinstance(value, str):
        raise ConfigError(f"{key}: '{shown(value)}' is not text: write it in quotes")
    return value


def output_folder(config):
    """The output key: text, "results" when absent; an empty value is refused by check_output."""
    value = config.get("output", "results")
    if value is not None and not isinstance(value, str):
        raise ConfigError(f"output: '{shown(value)}' is not text: write it in quotes")
    return value or ""


def known_keys(defaults):
    """Every key the workflow reads: those of the shipped configuration `defaults` (a mapping)
    and those of the checks above."""
    return set(defaults) | set(NUMBERS) | set(OPTIONAL_NUMBERS) | set(CHOICES) | set(FLAGS) | set(
        TEXTS
    )


def check_keys(config, known):
    """Refuses a key the workflow does not read, naming the nearest known one: a misspelt key
    would otherwise be ignored and its default taken without a word."""
    for key in config:
        if key in known:
            continue
        near = difflib.get_close_matches(str(key), sorted(known), n=1, cutoff=0.6)
        hint = f" (did you mean '{near[0]}'?)" if near else ""
        raise ConfigError(f"unknown key '{key}'{hint}: see workflow/config.yaml for the keys")


def is_within(path, folder):
    """Whether path is folder or lies below it (both already made absolute and resolved)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def check_output(output, inputs):
    """Refuses an output folder that is empty, the root of the file system, or the folder of a
    sample's input or one above it: the results' folders would be made among the inputs (as root,
    in /)."""
    if not output.strip():
        raise ConfigError("output: is empty: name the folder of the results, e.g. results")
    folder = os.path.realpath(output)
    if folder == os.path.realpath(os.sep):
        raise ConfigError(f"output: '{output}' is the root of the file system")
    for path in inputs:
        if is_within(os.path.realpath(os.path.dirname(os.path.abspath(path))), folder):
            raise ConfigError(
                f"output: '{output}' holds the input '{path}' of the sample sheet: name a folder "
                "of its own for the results, e.g. results"
            )


def sheet_rows(path):
    """The rows of a tab-separated sample sheet without blank and '#' lines; a file that is
    missing, unreadable, empty or not text is refused."""
    try:
        with open(path, newline="", encoding="utf-8") as sheet:
            rows = [r for r in csv.reader(sheet, delimiter="\t") if r and not r[0].startswith("#")]
    except OSError as error:
        raise ConfigError(f"samples: cannot read the sample sheet '{path}': {error.strerror}")
    except (UnicodeDecodeError, csv.Error):
        raise ConfigError(f"samples: '{path}' is not a text file (a tab-separated sample sheet)")
    if any("\0" in field for row in rows for field in row):
        raise ConfigError(f"samples: '{path}' is not a text file (a tab-separated sample sheet)")
    if not rows:
        raise ConfigError(
            f"samples: '{path}' is empty: it needs the header 'sample<TAB>input' and a line per "
            "sample"
        )
    return rows


def read_sample_sheet(path, is_fastq):
    """Sample name -> {"input", "input2", "condition"} in the order of the sheet: columns
    "sample" and "input" first, and the optional columns "input2" (the second mates' FASTQ of a
    paired-end sample, else "") and "condition" (else None) anywhere after them."""
    rows = sheet_rows(path)
    header = [c.strip() for c in rows[0]]
    if header[:2] != ["sample", "input"]:
        raise ConfigError(f"{path}: the first line must be the header 'sample<TAB>input'")

    def column(row, name):
        at = header.index(name) if name in header else None
        return row[at].strip() if at is not None and at < len(row) else None

    samples = {}
    for number, row in enumerate(rows[1:], start=2):
        if len(row) < 2 or not row[0].strip() or not row[1].strip():
            raise ConfigError(f"{path}: line {number} needs a sample name and an input file")
        name, source = row[0].strip(), row[1].strip()
        mate = column(row, "input2") or ""
        if not re.fullmatch(r"[A-Za-z0-9._-]+", name):
            raise ConfigError(
                f"{path}: sample name '{name}' may hold only letters, digits, '.', '_' and '-'"
            )
        if name.startswith("."):
            raise ConfigError(
                f"{path}: sample name '{name}' begins with '.': its files would be hidden, or "
                "name the folder itself or the one above it"
            )
        if name in samples:
            raise ConfigError(f"{path}: sample '{name}' is listed twice")
        if mate and not (is_fastq(source) and is_fastq(mate)):
            raise ConfigError(
                f"{path}: sample '{name}': input2 names the second mates, so input and input2 "
                "must both be FASTQ files (.fq, .fastq, each optionally .gz)"
            )
        if mate and mate == source:
            raise ConfigError(f"{path}: sample '{name}': input and input2 are the same file")
        condition = column(row, "condition") if "condition" in header else None
        samples[name] = {"input": source, "input2": mate, "condition": condition}
    if not samples:
        raise ConfigError(f"{path}: no samples")
    return samples


def check_conditions(path, samples):
    """swish compares the conditions of the sheet's `condition` column: two or more of them, each
    of two samples or more."""
    if any(sample["condition"] is None for sample in samples.values()):
        raise ConfigError(f"swish: true needs a column 'condition' in the sample sheet '{path}'")
    counts = {}
    for name, sample in samples.items():
        if not sample["condition"]:
            raise ConfigError(f"swish: sample '{name}' has no condition in '{path}'")
        counts[sample["condition"]] = counts.get(sample["condition"], 0) + 1
    if len(counts) < 2:
        raise ConfigError(
            f"swish: the column 'condition' of '{path}' has one condition only "
            f"('{next(iter(counts))}'): swish compares two or more"
        )
    for condition, count in counts.items():
        if count < 2:
            raise ConfigError(
                f"swish: condition '{condition}' of '{path}' has {count} sample: swish needs two "
                "or more of each condition"
            )


def check_programs(swish, multiqc):
    """The programs that the late rules run: R with swish's packages, and MultiQC."""
    if multiqc and not shutil.which("multiqc"):
        raise ConfigError("multiqc: true needs MultiQC on PATH (or set multiqc: false)")
    if not swish:
        return
    if not shutil.which("Rscript"):
        raise ConfigError("swish: true needs R (Rscript on PATH) with the packages "
                          + ", ".join(SWISH_PACKAGES))
    probe = (
        "for (p in commandArgs(TRUE)) if (!requireNamespace(p, quietly = TRUE)) "
        "{ cat(p); quit(status = 3) }"
    )
    result = subprocess.run(
        ["Rscript", "-e", probe, *SWISH_PACKAGES], capture_output=True, text=True
    )
    if result.returncode == 3:
        raise ConfigError(f"swish: true needs the R package '{result.stdout.strip()}', which R "
                          "cannot load")
    if result.returncode != 0:
        last = (result.stderr.strip().splitlines() or ["no message"])[-1]
        raise ConfigError(f"swish: true needs R, which fails: {last}")
