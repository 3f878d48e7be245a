# The MultiQC report (multiqc: true): custom-content files from every sample's run record into
# OUT/multiqc/content/, and MultiQC over them into OUT/multiqc/multiqc_report.html with its data
# folder OUT/multiqc/multiqc_data/. See scripts/multiqc_content.py.

MULTIQC_FOLDER = f"{OUT}/multiqc"


def intervals(name):
    """The posterior intervals of a sample's export, written with replicates only."""
    return INTERVALS[0].format(sample=name) if INTERVALS else None


rule multiqc_content:
    input:
        expand(RUN_INFO, sample=SAMPLES),
        [path for path in map(hits_stats, SAMPLES) if path],
        [path for path in map(intervals, SAMPLES) if path],
    output:
        multiext(
            f"{MULTIQC_FOLDER}/content/talvo_",
            "general_stats_mqc.json",
            "reads_mqc.json",
            "ess_mqc.json",
        ),
    params:
        samples=list(SAMPLES),
        run_info={name: RUN_INFO.format(sample=name) for name in SAMPLES},
        stats={name: hits_stats(name) for name in SAMPLES},
        intervals={name: intervals(name) for name in SAMPLES},
        folder=f"{MULTIQC_FOLDER}/content",
    script:
        "../scripts/multiqc_content.py"


# Only the content folder is searched, so the report holds talvo's sections alone; --fullnames
# keeps the sample names as they are.
rule multiqc:
    input:
        rules.multiqc_content.output,
    output:
        report=f"{MULTIQC_FOLDER}/multiqc_report.html",
        data=directory(f"{MULTIQC_FOLDER}/multiqc_data"),
    params:
        content=f"{MULTIQC_FOLDER}/content",
        folder=MULTIQC_FOLDER,
    log:
        f"{OUT}/logs/multiqc.log",
    shell:
        "multiqc --force --fullnames --no-ansi --outdir {params.folder:q} -- {params.content:q} "
        "> {log:q} 2>&1"


localrules:
    multiqc_content,
    multiqc,
