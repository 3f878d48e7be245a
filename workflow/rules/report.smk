# The MultiQC report (multiqc: true): custom-content files from every sample's run record into
# OUT/multiqc/content/, and MultiQC over them and the mapper's logs into
# OUT/multiqc/multiqc_report.html with its data folder OUT/multiqc/multiqc_data/. See
# scripts/multiqc_content.py and scripts/multiqc_config.py.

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


# MultiQC's configuration: talvo's version and citation in the report's header, and bowtie2's
# summaries under their samples' names. See scripts/multiqc_config.py.
rule multiqc_config:
    input:
        expand(RUN_INFO, sample=SAMPLES),
    output:
        f"{MULTIQC_FOLDER}/multiqc_config.yaml",
    params:
        workflow=workflow.basedir,
        mapper=MAPPER,
        mapped=MAPPED,
    script:
        "../scripts/multiqc_config.py"


def multiqc_words():
    """multiqc_options as words, and --flat unless they choose the plots: MultiQC 1.14's
    interactive plots stay at "loading.." in a current Chromium, its flat ones are images."""
    words = shlex.split(config_checks.text(config, "multiqc_options"))
    chosen = {"--flat", "-fp", "--interactive", "-ip"}
    return words if chosen.intersection(words) else ["--flat", *words]


# MultiQC searches the content folder and, for samples read from FASTQ, the mapper's logs
# (logs/salmon/NAME/ or logs/bowtie2/NAME.log), so that its salmon or bowtie2 section stands
# beside talvo's; --fullnames keeps the sample names as they are.
rule multiqc:
    input:
        content=rules.multiqc_content.output,
        config=rules.multiqc_config.output,
        mapper_qc=expand(MAPPER_QC, sample=MAPPED),
    output:
        report=f"{MULTIQC_FOLDER}/multiqc_report.html",
        data=directory(f"{MULTIQC_FOLDER}/multiqc_data"),
    params:
        content=f"{MULTIQC_FOLDER}/content",
        folder=MULTIQC_FOLDER,
        searched=[MAPPER_QC_FOLDER] if MAPPED else [],
        options=multiqc_words(),
    log:
        f"{OUT}/logs/multiqc.log",
    shell:
        "multiqc --force --fullnames --no-ansi --config {input.config:q} {params.options:q} "
        "--outdir {params.folder:q} -- {params.content:q} {params.searched:q} > {log:q} 2>&1"


localrules:
    multiqc_content,
    multiqc_config,
    multiqc,
