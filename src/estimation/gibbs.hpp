#pragma once

#include <gsl/gsl_rng.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <vector>

#include "estimation/estimation_input.hpp"
#include "estimation/sample_trace.hpp"
#include "formats/run_constants.hpp"

namespace talvo {

// The Gamma prior of every mu, kPriorShape and kPriorRate, is a run constant
// (formats/run_constants.hpp): the export reads the samples with it.

/// The transcripts whose mu the prior dominates: those whose scaled length L_t (length x total
/// reads / 1e9) is at most the prior's rate, so that the prior makes at least half the rate of
/// their full conditional and pulls their posterior mean to half of what their reads say, or
/// less (length x total reads of at most 10^6: a 1000-base transcript among 1000 reads).
std::int64_t priorDominatedTranscripts(const std::vector<double>& scaledLengths);

/// A GSL MT19937 generator whose handle and state each start a cache line and end before the
/// next line begins. gsl_rng_alloc puts one generator's state right before the next one's
/// handle, so two threads drawing from neighbouring generators would share a line: one writes
/// its state's position at every draw, the other reads its handle.
class BlockGenerator {
 public:
  /// Seeded with gsl_rng_set(seed): the same stream as a generator from gsl_rng_alloc.
  explicit BlockGenerator(unsigned long seed);

  gsl_rng* get() { return &rng_; }

 private:
  struct StateFree {
    void operator()(void* state) const noexcept { std::free(state); }
  };

  alignas(64) gsl_rng rng_;
  std::unique_ptr<void, StateFree> state_;
};

/// One block of `size` elements per possible thread, each block starting on its own 64-byte
/// cache line, so that threads filling their own blocks never share a line. All zero at first.
template <class T>
class ThreadBlocks {
 public:
  ThreadBlocks(int blocks, std::size_t size)
      : stride_((size * sizeof(T) + 63) / 64 * 64 / sizeof(T)),
        storage_(static_cast<std::size_t>(blocks) * stride_ + 64 / sizeof(T)) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    base_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(T);
  }
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;

  /// The block of thread j.
  T* block(int j) { return base_ + static_cast<std::size_t>(j) * stride_; }

 private:
  std::size_t stride_;  // elements from one block to the next, a multiple of 64 bytes
  std::vector<T> storage_;
  T* base_ = nullptr;
};

/// Everything the sampler keeps from sweep to sweep besides `mu`: one MT19937 generator per
/// possible thread (generator j seeded with kGibbsSeedBase + j), the per-thread read counts
/// `ThreadAllocatedReads`, `AllocatedReads`, each thread's scratch arrays for one multinomial
/// draw (sized to the largest combination) and the gamma scales 1 / (L_t + 0.001).
/// Generator j and block j of every per-thread array belong to block j of the partition, and are
/// used by one thread at a time.
struct GibbsWorkspace {
  /// Creates `threads` generators and sizes every array for `input`. `threads` is the number
  /// of blocks (runBlocks() for a run: one per possible thread unless set).
  GibbsWorkspace(const EstimationInput& input, int threads);

  int threads;
  std::vector<BlockGenerator> generators;
  ThreadBlocks<std::int32_t> threadAllocatedReads;  // nT per thread
  std::vector<std::int32_t> allocatedReads;         // nT
  ThreadBlocks<double> weights;                     // largest combination size per thread
  ThreadBlocks<unsigned int> drawnCounts;           // largest combination size per thread
  std::vector<double> gammaScales;                  // nT
};

/// Phase 1 of a sweep for block `block` of `blocks`: one multinomial draw per combination of
/// the block, weighted by the raw mu of its transcripts, with generator `block`; the drawn counts
/// go to the block's own part of ThreadAllocatedReads, which is zeroed first.
void allocateReads(const EstimationInput& input, const double* mu, GibbsWorkspace& work, int block,
                   int blocks);

/// Phase 2 of a sweep for block `block` of `blocks`, once every block of phase 1 is done:
/// AllocatedReads of the block's transcripts, summed over the blocks of phase 1, then mu of the
/// same transcripts from the gamma full conditional, in ascending t, with generator `block`.
/// Both steps touch only the block's own transcripts, so they need no barrier between them.
void drawMu(double* mu, GibbsWorkspace& work, std::int32_t nT, int block, int blocks);

/// One Gibbs sweep as one parallel region, for the test that checks sweeps one at a time. The
/// combinations and the transcripts are split into one static block per thread of the region;
/// block j of the combinations allocates its reads to their transcripts by multinomial draws
/// weighted by `mu`, with generator j, the per-block counts are summed per transcript, and
/// block j of the transcripts draws its `mu` from the gamma full conditional (shape reads + 1.2,
/// scale 1 / (L_t + 0.001)), with generator j again. The region uses the default number of
/// threads, at most `work.threads`.
void gibbsSweep(const EstimationInput& input, std::vector<double>& mu, GibbsWorkspace& work);

/// Runs the Gibbs sampler from the EM estimate in `mu`: creates runBlocks() generators, one per
/// block, makes 8192 sweeps as gibbsSweep does, in teams of sweeps each sized to the free CPUs,
/// appends the state after sweeps 0, 8, ..., 8184 to `trace` and writes the "Gibbs iteration "
/// lines to `out`, both from the last thread of each team. Leaves the last state in `mu`, frees the
/// generators, and does not finish the trace. Throws the trace's InputError when a write fails,
/// after every thread has left the region.
void runGibbs(const EstimationInput& input, std::vector<double>& mu, SampleTrace& trace,
              std::ostream& out);

}  // namespace talvo
