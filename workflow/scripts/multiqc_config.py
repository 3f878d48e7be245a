"""The MultiQC configuration of the workflow's report: talvo's version and how to cite it at the
top of the report, and the sample names of bowtie2's summaries. Run by the report's
multiqc_config rule.

MultiQC reads YAML, of which JSON is a part, so the file is written as JSON. bowtie2's summary of
a sample is OUTPUT/logs/bowtie2/NAME.log, which MultiQC (with --fullnames) would call NAME.log;
the exact replacements give it the sample's name. The citation comes from talvo's CITATION.cff,
beside the workflow in the source tree (CITATION.cff) or in an installed copy
(share/doc/talvo/CITATION.cff); without it the report names the version alone.
"""

import json
import os

import yaml


def citation(workflow_folder):
    """CITATION.cff's fields, or {} when there is none."""
    for path in (os.path.join(workflow_folder, "..", "CITATION.cff"),
                 os.path.join(workflow_folder, "..", "..", "doc", "talvo", "CITATION.cff")):
        try:
            with open(path) as cff:
                return yaml.safe_load(cff) or {}
        except (OSError, yaml.YAMLError):
            continue
    return {}


def talvo_version(run_info_paths):
    for path in run_info_paths:
        with open(path) as record:
            return json.load(record).get("version", "")
    return ""


def header_info(version, cff, mapper, mapped):
    """The report's header lines: talvo and its citation, and the mapper of the FASTQ samples."""
    lines = [{"talvo": f"talvo {version}" if version else "talvo"}]
    if cff.get("title"):
        authors = ", ".join(
            a.get("name") or " ".join(p for p in (a.get("given-names"), a.get("family-names")) if p)
            for a in cff.get("authors", [])
        )
        text = f"{authors}: {cff['title']}" if authors else cff["title"]
        text += f", version {cff.get('version', version)}"
        if cff.get("repository-code"):
            text += f", {cff['repository-code']}"
        lines.append({"Cite talvo as": text + " (CITATION.cff)"})
    if mapped:
        lines.append({"Reads mapped by": f"{mapper}, for talvo-hits"})
    return lines


def main(snakemake):
    params = snakemake.params
    config = {
        "report_header_info": header_info(talvo_version(snakemake.input), citation(params.workflow),
                                          params.mapper, params.mapped),
        "sample_names_replace_exact": True,
        "sample_names_replace": (
            {f"{name}.log": name for name in params.mapped} if params.mapper == "bowtie2" else {}
        ),
    }
    with open(snakemake.output[0], "w") as out:
        json.dump(config, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main(snakemake)  # noqa: F821 (the object that Snakemake's script directive provides)
