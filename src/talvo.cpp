// talvo: expression of transcripts, groups of identical transcripts and genes from reads that
// align to several transcripts. The entry point runs the phases once each, in a fixed order.

#include <iomanip>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "estimation/sample_trace.hpp"
#include "formats/samples_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/main_errors.hpp"
#include "platform/signal_cleanup.hpp"
#include "run/run.hpp"
#include "summary/summaries.hpp"
#include "summary/tables.hpp"

namespace talvo {
namespace {

void printFileList(const std::string& outputBase, const std::string& samplesPath) {
  std::cout << "Output files: " << std::endl;
  for (const std::string& name : tableNames(outputBase))
    std::cout << "              " << name << std::endl;
  if (!samplesPath.empty()) std::cout << "              " << samplesPath << std::endl;
}

int run(const std::string& hitsPath, const std::string& outputBase,
        const std::string& samplesPath) {
  installTerminationHandlers();
  std::unique_ptr<HitsFile> file = openHitsFile(hitsPath);
  checkOutputFolder(outputBase);
  if (!samplesPath.empty()) checkSamplesPath(samplesPath);
  // Before any work, so that an unusable temporary folder is reported at once.
  SampleTrace trace = SampleTrace::create();
  PreparedRun prepared = prepareRun(std::move(file), std::cout);

  std::cout << std::fixed << std::setprecision(5);  // the console's notation from here on
  const std::vector<double> mu_em = estimateEm(prepared.input, std::cout);
  prepared.input.MT = CsrMatrix{};  // the sampler reads only M

  std::unique_ptr<AtomicFile> samples;
  Summaries summaries;
  {
    // The sampler frees its input; the trace goes once it is summarised.
    const SampleTrace sampled =
        sampleGibbs(std::move(prepared.input), mu_em, std::move(trace), std::cout);
    if (!samplesPath.empty()) samples = keepSamples(samplesPath, sampled, prepared.index);
    summaries = summariseRun(sampled, mu_em, prepared.header, prepared.index, std::cout);
  }
  // The samples file is committed with the tables, as one set.
  AtomicFile* const kept[] = {samples.get()};
  writeTables(outputBase, prepared.index.ids(), prepared.header.groups, prepared.header.genes,
              summaries,
              samples ? std::span<AtomicFile* const>(kept) : std::span<AtomicFile* const>());
  std::cout << "done." << std::endl;
  printFileList(outputBase, samplesPath);
  return 0;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  // `--samples FILE` before the two arguments also keeps the sampler's states in FILE.
  const bool keepSamples = argc == 5 && std::string(argv[1]) == "--samples";
  if (argc != 3 && !keepSamples) {
    std::cerr << "Usage: talvo hits_file output_base\n";
    return 1;
  }
  return talvo::runReportingErrors([&] {
    if (keepSamples && *argv[2] == '\0')
      throw talvo::InputError("Error: --samples needs a file name.\n");
    if (keepSamples) return talvo::run(argv[3], argv[4], argv[2]);
    return talvo::run(argv[1], argv[2], "");
  });
}
