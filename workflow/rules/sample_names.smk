# Refuses sample names that would share files, from the outputs and logs of every rule: included
# at the end of the Snakefile, once every rule is defined.

stop_on_config_error(
    config_checks.check_sample_names,
    list(SAMPLES),
    config_checks.output_suffixes(
        str(path) for rule in workflow.rules for path in (*rule.output, *rule.log)
    ),
)
