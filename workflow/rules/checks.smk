# The checks of the configuration, before any job: see scripts/config_checks.py. Included at the
# top of the Snakefile, where it checks the values; the sample names are checked once every rule
# is defined (rules/sample_names.smk), since the rules' outputs give the suffixes.

import sys

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
import config_checks
from snakemake.common import Mode
from snakemake.logging import logger


def stop(message):
    """Ends the run with the one line `message`. Snakemake shows an exception raised while it
    reads the Snakefile with the Snakefile lines it passed through, but ends on BrokenPipeError
    with status 1 and nothing more."""
    logger.error(message)
    raise BrokenPipeError


def stop_on_config_error(check, *arguments):
    """Runs the check; a fault ends the run with its one line."""
    try:
        return check(*arguments)
    except config_checks.ConfigError as fault:
        stop(str(fault))


def shipped_keys():
    """The keys of the configuration that comes with the workflow."""
    import yaml

    with open(os.path.join(workflow.basedir, "config.yaml")) as shipped:
        return config_checks.known_keys(yaml.safe_load(shipped) or {})


stop_on_config_error(config_checks.check_keys, config, shipped_keys())
config_checks.LIMITS.update(stop_on_config_error(config_checks.program_limits, config))
stop_on_config_error(config_checks.check_values, config)
