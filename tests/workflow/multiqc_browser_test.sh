#!/usr/bin/env bash
# The workflow's MultiQC report in a real browser: FASTQ samples (one single-end, one paired-end)
# mapped by salmon and by bowtie2; the mapper's logs are kept under OUTPUT/logs and MultiQC's
# salmon or bowtie2 section stands beside talvo's, under the sheet's sample names. Headless
# Chromium renders each report; from the page it leaves and a screenshot, talvo's plots and the
# mapper's section must be drawn, none left at "loading..". multiqc_options reaches MultiQC as
# words (a quoted title), and asking for MultiQC 1.14's interactive plots shows what the check
# catches. Skipped (77) outside CI when a program is missing.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

need_programs salmon bowtie2 bowtie2-build multiqc
browser=$(command -v chromium-headless-shell || command -v chromium || true)
[ -n "$browser" ] || missing "chromium-headless-shell"
/usr/bin/python3 -c 'import PIL' 2> /dev/null || missing "Pillow (python3-pil)"
enter_work_folder multiqc-browser
simulate_reads sim
printf 'sample\tinput\tinput2\nS1\tsim/single.fq.gz\t\nS2\tsim/paired_1.fq.gz\tsim/paired_2.fq.gz\n' \
  > samples.tsv

# Renders report $1 into $2.dom.html and $2.png, and checks them for mapper $3 (title $4).
render() {
  local url="file://$PWD/$1"
  # --virtual-time-budget lets the page's scripts run to their end before the dump.
  local flags=(--no-sandbox --disable-gpu --hide-scrollbars --virtual-time-budget=10000)
  timeout 300 "$browser" "${flags[@]}" --dump-dom "$url" > "$2.dom.html" 2> "$2.browser.log" ||
    { cat "$2.browser.log"; fail "$browser could not dump $1"; }
  timeout 300 "$browser" "${flags[@]}" --window-size=1280,5000 --screenshot="$2.png" "$url" \
    >> "$2.browser.log" 2>&1 || { cat "$2.browser.log"; fail "$browser could not draw $1"; }
  /usr/bin/python3 "$source_dir/tests/workflow/report_drawn.py" "$2.dom.html" "$2.png" "$3" "${4:-}"
}

# The first column of MultiQC's table $1 below the header: the samples its module saw.
samples_of() {
  tail -n +2 "$1" | cut -f 1 | sort | tr '\n' ' '
}

for mapper in salmon bowtie2; do
  out=out_$mapper
  cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: sim/transcripts.fa
gene_map: sim/genes.tsv
output: $out
threads: 2
talvo_hits_threads: 1
mapper_threads: 2
mapper: $mapper
multiqc_options: "--cl-config 'title: talvo by $mapper'"
$(program_config)
CONFIG
  # The source tree's own workflow, beside CITATION.cff.
  snakemake -s "$source_dir/workflow/Snakefile" --configfile config.yaml --cores 4 \
    > "$out.log" 2>&1 || { cat "$out.log"; fail "the workflow failed with $mapper"; }

  if [ "$mapper" = salmon ]; then
    for name in S1 S2; do
      for file in aux_info/meta_info.json logs/salmon_quant.log; do
        [ -s "$out/logs/salmon/$name/$file" ] || fail "salmon: $out/logs/salmon/$name/$file is missing"
      done
    done
    table=$out/multiqc/multiqc_data/multiqc_salmon.txt
  else
    for name in S1 S2; do
      grep -q "reads; of these:" "$out/logs/bowtie2/$name.log" ||
        fail "bowtie2: $out/logs/bowtie2/$name.log holds no summary"
    done
    table=$out/multiqc/multiqc_data/multiqc_bowtie2.txt
  fi
  [ -s "$table" ] || fail "$mapper: MultiQC's $mapper module found nothing (no $table)"
  [ "$(samples_of "$table")" = "S1 S2 " ] ||
    fail "$mapper: MultiQC's $mapper module saw the samples '$(samples_of "$table")', not 'S1 S2 '"
  render "$out/multiqc/multiqc_report.html" "$out" "$mapper" "talvo by $mapper" ||
    fail "$mapper: the report is not drawn"
done

# MultiQC 1.14's interactive plots stay at "loading.." in Chromium: the check must see it.
sed -i 's/^multiqc_options:.*/multiqc_options: --interactive/' config.yaml
snakemake -s "$source_dir/workflow/Snakefile" --configfile config.yaml --cores 4 \
  --forcerun multiqc > interactive.log 2>&1 || { cat interactive.log; fail "the interactive report failed"; }
if render out_bowtie2/multiqc/multiqc_report.html interactive bowtie2 > interactive.check; then
  fail "the interactive report passed the check: $(cat interactive.check)"
fi
grep -q "loading.." interactive.check ||
  fail "the interactive report failed for another reason: $(cat interactive.check)"
echo "multiqc in a browser: talvo's plots and the salmon and bowtie2 sections drawn"
