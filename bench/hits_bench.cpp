// Times talvo-hits on a synthetic BAM file of multi-mapping reads, written through htslib.
//
//   hits_bench [--reads N] [--paired] [--sam] [--pipe] [--threads T] [--runs R] [--keep DIR]
//
// --sam writes SAM text in place of BAM, as a mapper writes to a pipe; --pipe sends the file to
// talvo-hits through a pipe on its standard input, as a mapper does. Reads get 1 to 4 alignments
// (primary first, then secondary ones with AS:i scores, some worse than the best), 100 bases with
// qualities, like an aligner's output with -k.
#include <fcntl.h>
#include <htslib/sam.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// Passed to posix_spawn, so that talvo-hits runs with the environment of this process.
extern char** environ;

namespace {

struct BenchOptions {
  int64_t reads = 4'000'000;
  bool paired = false;
  bool sam = false;   // SAM text in place of BAM
  bool pipe = false;  // the file through a pipe on standard input
  int threads = 4;
  int runs = 3;
  std::string keepDir;  // write the files here and keep them; default: a temporary folder
};

// A paired read counts once in `reads` but adds two records per alignment: with three alignments
// it adds 1 to `reads` and 6 to `records`.
struct Dataset {
  int64_t reads = 0;
  int64_t records = 0;
};

constexpr int kTranscripts = 20000;
constexpr int kReadLength = 100;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes one number from `rng` per transcript before any read is drawn, so a change to kTranscripts
// changes the reads too. GO:query holds because writeBam puts all records of a read next to each
// other.
sam_hdr_t* makeHeader(std::mt19937_64& rng) {
  std::string text = "@HD\tVN:1.6\tSO:unsorted\tGO:query\n";
  for (int t = 0; t < kTranscripts; ++t)
    text += "@SQ\tSN:ENST" + std::to_string(100000 + t) +
            ".1\tLN:" + std::to_string(500 + rng() % 4500) + "\n";
  text += "@PG\tID:hits_bench\tPN:hits_bench\n";
  return sam_hdr_parse(text.size(), text.c_str());
}

/// Writes one record with AS, XS and NM tags.
void writeRecord(htsFile* out, sam_hdr_t* header, bam1_t* b, const std::string& name, uint16_t flag,
                 int32_t tid, int64_t pos, int32_t mtid, int64_t mpos, int64_t isize,
                 const std::string& seq, const std::string& qual, int32_t score) {
  // One operation, 100M, spans the whole read; its length has to agree with that of `seq`.
  const uint32_t cigar = bam_cigar_gen(kReadLength, BAM_CMATCH);
  // bam_set1 overwrites the reused record, tags included, and the final 32 reserves room for the
  // three tags added next. Scores are zero or negative, so NM comes out as zero or more: a score
  // of -13 gives 2.
  if (bam_set1(b, name.size(), name.c_str(), flag, tid, pos, 1, 1, &cigar, mtid, mpos, isize,
               seq.size(), seq.c_str(), qual.c_str(), 32) < 0 ||
      bam_aux_update_int(b, "AS", score) < 0 || bam_aux_update_int(b, "XS", score - 3) < 0 ||
      bam_aux_update_int(b, "NM", -score / 6) < 0 || sam_write1(out, header, b) < 0) {
    std::fprintf(stderr, "hits_bench: cannot write the BAM file\n");
    std::exit(1);
  }
}

// The seed is fixed, so the same options give the same reads in each run of the benchmark. Exits
// on failure, so a returned Dataset describes a file that was written and closed.
Dataset writeBam(const std::string& path, const BenchOptions& options) {
  std::mt19937_64 rng(20240601);
  sam_hdr_t* header = makeHeader(rng);
  htsFile* out = hts_open(path.c_str(), options.sam ? "w" : "wb");
  if (out == nullptr || sam_hdr_write(out, header) < 0) {
    std::fprintf(stderr, "hits_bench: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  // These threads only speed up the making of the input; --threads goes to talvo-hits alone.
  hts_set_threads(out, 8);
  bam1_t* b = bam_init1();
  // Qualities are raw Phred values, as BAM stores them, without the offset of 33 that SAM text
  // adds.
  std::string seq(kReadLength, 'A'), qual(kReadLength, 30), name;
  Dataset data;
  for (int64_t read = 0; read < options.reads; ++read) {
    name = "SRR0000001." + std::to_string(read + 1);
    for (char& c : seq) c = "ACGT"[rng() & 3];
    for (char& q : qual) q = static_cast<char>(2 + rng() % 40);
    const int alignments = 1 + static_cast<int>(rng() % 4);
    const int32_t best = -static_cast<int32_t>(rng() % 12);
    for (int a = 0; a < alignments; ++a) {
      // The primary alignment always has the best score. A later one ties with it half of the
      // time, or else falls 6 to 17 below: with best -4 and a draw of 3 it gets -13.
      const int32_t score =
          a == 0 || rng() % 2 ? best : best - 6 - static_cast<int32_t>(rng() % 12);
      const int32_t tid = static_cast<int32_t>(rng() % kTranscripts);
      const int64_t pos = static_cast<int64_t>(rng() % 400);
      const uint16_t secondary = a == 0 ? 0 : BAM_FSECONDARY;
      if (!options.paired) {
        writeRecord(out, header, b, name, secondary, tid, pos, -1, -1, 0, seq, qual, score);
        ++data.records;
        continue;
      }
      // The mate starts 150 to 249 bases downstream. With pos 20 and a draw of 30 it starts at
      // 200, and the template length is 200 + 100 - 20 = 280.
      const int64_t matePos = pos + 150 + static_cast<int64_t>(rng() % 100);
      const int64_t isize = matePos + kReadLength - pos;
      const uint16_t pair = BAM_FPAIRED | BAM_FPROPER_PAIR | secondary;
      // The two mates share the score so that their sum stays exact for odd values too: -7 splits
      // into -3 and -4.
      writeRecord(out, header, b, name, pair | BAM_FMREVERSE | BAM_FREAD1, tid, pos, tid, matePos,
                  isize, seq, qual, score / 2);
      writeRecord(out, header, b, name, pair | BAM_FREVERSE | BAM_FREAD2, tid, matePos, tid, pos,
                  -isize, seq, qual, score - score / 2);
      data.records += 2;
    }
    ++data.reads;
  }
  bam_destroy1(b);
  // Closing writes out what is still buffered, so a full disk may show only here. It also has to
  // come before main asks for the file size.
  if (hts_close(out) != 0) {
    std::fprintf(stderr, "hits_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  sam_hdr_destroy(header);
  return data;
}

/// `text` quoted for the shell.
std::string quoted(const std::string& text) {
  // Inside single quotes the shell takes everything literally except the quote itself, which is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

/// Runs talvo-hits with `args`, and with the file `piped` sent through a pipe on its standard
/// input when it is not empty, and returns the wall time in seconds.
double timeRun(const std::vector<std::string>& args, const std::string& piped) {
  // Without a pipe these words are the argument vector itself, with no shell between. posix_spawn
  // does not search PATH, so the first word has to be a path.
  std::vector<std::string> words = {TALVO_HITS_EXE};
  words.insert(words.end(), args.begin(), args.end());
  if (!piped.empty()) {
    // The exit status of a pipeline is that of its last command, so the check below sees the
    // status of talvo-hits. The time then includes starting the shell and cat.
    std::string command = "cat " + quoted(piped) + " |";
    for (const std::string& w : words) command += " " + quoted(w);
    words = {"/bin/sh", "-c", command};
  }
  std::vector<char*> argv;
  // The pointers refer into `words`, which must not change from here until the process is spawned.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the standard error of the child, to keep its messages out of the result table.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "hits_bench: cannot start %s\n", TALVO_HITS_EXE);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = secondsSince(start);
  posix_spawn_file_actions_destroy(&actions);
  // A run killed by a signal counts as failed, like one with a nonzero status, so no time of a
  // broken run gets into the results.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "hits_bench: talvo-hits failed\n");
    std::exit(1);
  }
  return seconds;
}

// Needs at least one run, since it reads the first and the middle time; parseArguments sees to
// that. For an even number of runs the median is the upper middle one, the third of four. Both
// rates come from the median, not the best time.
void timeConversion(const char* label, const std::vector<std::string>& args,
                    const std::string& piped, const Dataset& data, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) times.push_back(timeRun(args, piped));
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("%-34s best %6.2f s  median %6.2f s  %6.2f M reads/s  %6.2f M records/s\n", label,
              times.front(), median, data.reads / median / 1e6, data.records / median / 1e6);
}

// A flag that needs a value but comes last matches no branch and ends in the usage message. When a
// flag is repeated, the last value counts.
BenchOptions parseArguments(int argc, char** argv) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--reads" && hasValue) {
      options.reads = std::atoll(argv[++i]);
    } else if (arg == "--paired") {
      options.paired = true;
    } else if (arg == "--sam") {
      options.sam = true;
    } else if (arg == "--pipe") {
      options.pipe = true;
    } else if (arg == "--threads" && hasValue) {
      options.threads = std::atoi(argv[++i]);
    } else if (arg == "--runs" && hasValue) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep" && hasValue) {
      options.keepDir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: hits_bench [--reads N] [--paired] [--sam] [--pipe] [--threads T] "
                   "[--runs R] [--keep DIR]\n");
      std::exit(1);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions options = parseArguments(argc, argv);
  // A folder given with --keep must exist already, as it is used without being created.
  std::string dir = options.keepDir;
  if (dir.empty()) {
    // mkdtemp replaces the X's in place, so afterwards `pattern` holds the name of the new folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "hits-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  const std::string bam = dir + (options.sam ? "/reads.sam" : "/reads.bam");
  const auto start = std::chrono::steady_clock::now();
  const Dataset data = writeBam(bam, options);
  std::printf("synthetic %s: %lld %s reads, %lld records, %d transcripts, %.0f MB, %.1f s\n",
              options.sam ? "SAM" : "BAM", static_cast<long long>(data.reads),
              options.paired ? "paired-end" : "single-end", static_cast<long long>(data.records),
              kTranscripts, std::filesystem::file_size(bam) / 1e6, secondsSince(start));

  const std::string threads = std::to_string(options.threads);
  // The input as the last argument, or "-" with the file sent through a pipe.
  const std::string input = options.pipe ? "-" : bam;
  // An empty string tells timeRun to start talvo-hits directly, without a pipe.
  const std::string piped = options.pipe ? bam : "";
  const std::string label = "-@ " + threads + (options.pipe ? " (pipe)" : "");
  timeConversion((label + " -o reads.hits").c_str(),
                 {"-@", threads, "-o", dir + "/reads.hits", input}, piped, data, options.runs);
  timeConversion((label + " -o reads.hits.gz").c_str(),
                 {"-@", threads, "-o", dir + "/reads.hits.gz", input}, piped, data, options.runs);
  // Passes no -@ option at all, and writes over the reads.hits of the first conversion.
  timeConversion(options.pipe ? "-@ 0 (pipe) -o reads.hits" : "-@ 0 -o reads.hits",
                 {"-o", dir + "/reads.hits", input}, piped, data, options.runs);
  // Removes the input and the outputs together, but only from the temporary folder made above.
  if (options.keepDir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
