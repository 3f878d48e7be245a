// talvo's options end to end: the real executable on the bundled example.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::listDir;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::runTalvo;
using testing::TempDir;

// Runs the real programs with chosen arguments and environments, then compares exit status, both
// output streams and the files left in a fresh folder. Refused command lines are compared with the
// whole expected message, so a change of wording or usage text in a program has to be made here
// too. Tests of accepted options do one run as a reference and compare its tables with those of
// other runs as text. The run record is searched as plain text through recordValue or find, and
// once parsed in full by Python.
const char* const kTables[] = {".talvo", ".amalgamated.talvo", ".gene.talvo"};
// The short usage that goes to standard error; the --help text starts with a different line, which
// also has "[options]".
const std::string kUsageLine = "Usage: talvo hits_file output_base\n";

TEST(TalvoOptions, HelpListsEveryOptionAndVersionNamesTheProgram) {
  // The third command line adds operands to --help: help is still printed with status 0, although
  // no a.hits was made for it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--help", "a.hits", "out"}}) {
    const RunResult r = runTalvo(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, so this tests a prefix without searching
    // the whole text.
    EXPECT_EQ(r.out.rfind("Usage: talvo [options] hits_file output_base\n", 0), 0u) << r.out;
    for (const char* option : {"--samples FILE", "--run-info FILE", "-p, --threads N",
                               "-q, --quiet", "-h, --help", "--version", "OMP_NUM_THREADS"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  const RunResult version = runTalvo({"--version"});
  EXPECT_EQ(version.status, 0);
  // TALVO_VERSION is a string literal that the preprocessor puts between its neighbours, so the
  // whole output is compared, newline included.
  EXPECT_EQ(version.out, "talvo " TALVO_VERSION "\n");
}

// A command line that names a wrong option says which, on the line before the usage line; one
// with a wrong number of arguments gets the usage line alone.
TEST(TalvoOptions, CommandLinesOfNoUsageGiveTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: the usage line alone
  };
  // "-qz" shows that short options may be joined: -q is accepted and the message names only the z.
  // A missing value is reported under the spelling that was typed, so "-p" is not turned into
  // "--threads" here.
  const Case cases[] = {
      {{"--threads", "4"}, ""},
      {{"-q", "a.hits"}, ""},
      {{"a", "b", "--threads"}, ""},
      {{"a", "b", "--", "-q"}, ""},
      {{"--threds", "4", "a", "b"}, "unknown option '--threds'"},
      {{"--frobnicate", "a", "b"}, "unknown option '--frobnicate'"},
      {{"-x", "a", "b"}, "unknown option '-x'"},
      {{"-qz", "a", "b"}, "unknown option '-z'"},
      {{"--run-info"}, "option '--run-info' needs a value"},
      {{"-p"}, "option '-p' needs a value"},
      {{"--quiet=yes", "a", "b"}, "option '--quiet' takes no value"},
  };
  for (const Case& c : cases) {
    const RunResult r = runTalvo(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // A named problem gives three lines: the problem, the usage and the pointer to --help. With an
    // empty problem the pointer is left out as well, so the usage line must be the entire error
    // output.
    EXPECT_EQ(r.err, c.problem.empty() ? kUsageLine
                                       : "talvo: " + c.problem + "\n" + kUsageLine +
                                             "Try 'talvo --help' for more information.\n")
        << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

// The three programs answer a command line they cannot run alike: what is wrong, the short
// usage, and where to look further; exit status 1 and nothing on standard output.
TEST(TalvoOptions, AllThreeProgramsAnswerAWrongCommandLineAlike) {
  const std::string exportUsage =
      "Usage: talvo-export HITS_FILE OUTPUT_BASE\n"
      "       talvo-export --samples FILE [--replicates N] HITS_FILE OUTPUT_BASE\n";
  const std::string hitsUsage = "Usage: talvo-hits [options] [ALIGNMENTS]\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // The complete text expected on standard error, which also labels the case in failure
    // messages.
    std::string err;
  };
  const auto tryHelp = [](const std::string& name) {
    return "Try '" + name + " --help' for more information.\n";
  };
  // "--sample" must be refused and not taken as short for "--samples". The programs differ when
  // only the number of arguments is wrong: talvo prints its usage line alone, while talvo-export
  // adds the pointer to --help, as the last case shows.
  const Case cases[] = {
      {testing::talvoExecutable(),
       {"--threds", "4", "a.hits", "out"},
       "talvo: unknown option '--threds'\n" + kUsageLine + tryHelp("talvo")},
      {testing::talvoExecutable(),
       {"a.hits", "out", "-p"},
       kUsageLine},  // three arguments: the usage line alone
      {TALVO_HITS_EXE,
       {"--threds", "4"},
       "talvo-hits: unknown option '--threds'\n" + hitsUsage + tryHelp("talvo-hits")},
      {TALVO_HITS_EXE,
       {"-o"},
       "talvo-hits: option '-o' needs a value\n" + hitsUsage + tryHelp("talvo-hits")},
      {TALVO_EXPORT_EXE,
       {"--sample", "s.smp", "a.hits", "out"},
       "talvo-export: unknown option '--sample'\n" + exportUsage + tryHelp("talvo-export")},
      {TALVO_EXPORT_EXE,
       {"--replicates"},
       "talvo-export: option '--replicates' needs a value\n" + exportUsage +
           tryHelp("talvo-export")},
      {TALVO_EXPORT_EXE,
       {"--help=yes", "a.hits", "out"},
       "talvo-export: option '--help' takes no value\n" + exportUsage + tryHelp("talvo-export")},
      {TALVO_EXPORT_EXE, {"a.hits"}, exportUsage + tryHelp("talvo-export")},
  };
  for (const Case& c : cases) {
    const RunResult r = runProgram(c.program, c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

// The last two arguments are the hits file and the output base whatever they look like.
TEST(TalvoOptions, OperandsMayLookLikeOptions) {
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-q"}, {"--threads", "2", "--quiet"}}) {
    TempDir dir;
    std::filesystem::copy_file(TALVO_DEMO_HITS, dir.file("-lead.hits"));
    // The shell changes into the folder first because the operands must begin with a dash, which
    // an absolute path cannot do. With exec the shell becomes talvo, so the status and output are
    // talvo's own.
    std::string command =
        "cd '" + dir.path().string() + "' && exec '" + testing::talvoExecutable() + "'";
    // The options are joined without quotes, so a new one here must not contain spaces or
    // characters special to the shell.
    for (const std::string& o : options) command += " " + o;
    const RunResult r = runProgram("/bin/sh", {"-c", command + " -lead.hits -out"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* table : kTables)
      EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("-out") + table))) << table;
  }
}

TEST(TalvoOptions, UnusableValuesStopBeforeTheWork) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
    // Has a default so that cases that don't depend on the environment can leave it out.
    std::vector<std::string> env = {};
  };
  // 0 and 1025 lie just outside the range 1 to 1024. "-p1025" has its value attached, and the "-3"
  // after --blocks is read as its value, not as another option. Messages about -p speak of
  // --threads. The case with "--blocks 4" shows that choosing the blocks does not excuse a bad
  // OMP_NUM_THREADS; only a thread count on the command line does.
  const Case cases[] = {
      {{"--threads", "0"}, "Error: --threads takes a whole number from 1 to 1024, not '0'.\n"},
      {{"-p", "2x"}, "Error: --threads takes a whole number from 1 to 1024, not '2x'.\n"},
      {{"-p1025"}, "Error: --threads takes a whole number from 1 to 1024, not '1025'.\n"},
      {{"--blocks", "0"}, "Error: --blocks takes a whole number from 1 to 1024, not '0'.\n"},
      {{"--blocks=1025"}, "Error: --blocks takes a whole number from 1 to 1024, not '1025'.\n"},
      {{"--blocks", "-3"}, "Error: --blocks takes a whole number from 1 to 1024, not '-3'.\n"},
      // The environment's thread count has the limit of -p, which overrides it.
      {{},
       "Error: OMP_NUM_THREADS takes a whole number from 1 to 1024, not '1025'.\n",
       {"OMP_NUM_THREADS=1025"}},
      {{"--blocks", "4"},
       "Error: OMP_NUM_THREADS takes a whole number from 1 to 1024, not '100000'.\n",
       {"OMP_NUM_THREADS=100000"}},
      {{"--run-info", ""}, "Error: --run-info needs a file name.\n"},
      {{"--samples="}, "Error: --samples needs a file name.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.options;
    args.push_back(TALVO_DEMO_HITS);
    args.push_back(dir.file("out"));
    const RunResult r = runTalvo(args, c.env);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    // The demo hits file lies outside this folder, so an empty listing means that no table, record
    // or temporary file was written.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{}) << c.message;
  }
  // The folder "none" does not exist, so the record cannot be created. That has to be noticed
  // before the sampling work: the "Transposing" line must not have been printed and no tables may
  // appear.
  TempDir dir;
  const RunResult r =
      runTalvo({"--run-info", dir.file("none/run.json"), TALVO_DEMO_HITS, dir.file("out")});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is compared; what follows the path is left open.
  EXPECT_EQ(r.err.rfind("Error: cannot write the run record '" + dir.file("none/run.json"), 0), 0u)
      << r.err;
  EXPECT_EQ(r.out.find("Transposing"), std::string::npos) << r.out;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

// --threads N gives the tables of OMP_NUM_THREADS=N whatever the variable says, and --quiet
// drops the progress lines of the reads, EM and Gibbs, nothing else.
TEST(TalvoOptions, QuietAndThreadsKeepTheTables) {
  TempDir dir;
  const RunResult plain = runTalvo({TALVO_DEMO_HITS, dir.file("plain")}, {"OMP_NUM_THREADS=3"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The plain run must show these texts, otherwise their absence from the quiet run below would
  // prove nothing. A failure here means that the wording of the progress lines has changed.
  for (const char* progress : {"\r", "Found ", "EM iteration ", "Gibbs iteration "})
    ASSERT_NE(plain.out.find(progress), std::string::npos) << progress;
  // 5000 would be refused if it were used, so a successful run shows that --threads replaces the
  // variable before its limit is checked.
  const RunResult quiet = runTalvo({"-q", "--threads", "3", "--run-info", dir.file("run.json"),
                                    TALVO_DEMO_HITS, dir.file("quiet")},
                                   {"OMP_NUM_THREADS=5000"});  // above the limit, overridden
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  for (const char* table : kTables)
    EXPECT_EQ(readFile(dir.file("quiet") + table), readFile(dir.file("plain") + table)) << table;
  for (const char* progress : {"\r", "Found ", "EM iteration ", "Gibbs iteration ", "Max. "})
    EXPECT_EQ(quiet.out.find(progress), std::string::npos) << progress;
  // The list names the tables in the order of kTables and then the run record, each on its own
  // line with the same indent.
  const std::string files = "Output files: \n              " + dir.file("quiet.talvo") +
                            "\n              " + dir.file("quiet.amalgamated.talvo") +
                            "\n              " + dir.file("quiet.gene.talvo") + "\n              " +
                            dir.file("run.json") + "\n";
  // Must be the very first output, which shows that --quiet dropped everything printed before it.
  EXPECT_EQ(quiet.out.rfind("Transposing M (this may take a while)...done (", 0), 0u) << quiet.out;
  // The elapsed time varies from run to run, so the comparison picks up again just after the
  // number.
  EXPECT_NE(quiet.out.find(" seconds).\nAmalgamating transcripts and calculating Monte Carlo "
                           "standard errors...done.\n" +
                           files),
            std::string::npos)
      << quiet.out;
  const std::string record = readFile(dir.file("run.json"));
  EXPECT_NE(record.find("\"threads\": 3,"), std::string::npos) << record;
  // There is one seed per block, counting up from 1234, and without --blocks three threads mean
  // three blocks.
  EXPECT_NE(record.find("\"seeds\": [1234, 1235, 1236]"), std::string::npos) << record;
}

/// The three tables of the run with base `base`, one after the other.
std::string tables(const std::string& base) {
  // Joined in the order of kTables, so that one comparison covers the whole set.
  std::string text;
  for (const char* table : kTables) text += readFile(base + table);
  return text;
}

/// The text of `key`'s value in a run record: what follows `"key": ` up to the next comma or
/// brace.
std::string recordValue(const std::string& record, const std::string& key) {
  // The quotes and colon are part of the search, so a key matches only as a whole name; the first
  // match counts.
  const std::size_t at = record.find("\"" + key + "\": ");
  // Not a possible count, so a comparison with a number fails and shows the reason.
  if (at == std::string::npos) return "(missing)";
  // The 4 covers two quotes, the colon and the space: for "blocks" the value starts 6 + 4 = 10
  // characters after the opening quote.
  const std::size_t start = at + key.size() + 4;
  // Fit for plain numbers only. A list would be cut at its first comma, giving "[1234" for the
  // seeds, which is why the tests look for those with find.
  return record.substr(start, record.find_first_of(",}\n", start) - start);
}

// The record counts the transcripts whose scaled length (length x reads / 1e9) is at most the
// prior's rate 0.001: with 1000 reads, those of at most 1000 bases. The tables do not change.
TEST(TalvoOptions, RunInfoCountsTheTranscriptsThePriorDominates) {
  struct Case {
    std::vector<int> lengths;  // of T0, T1, ...; the 1000 reads go round them
    int dominated;
  };
  // With 1000 reads a length of 1000 scales to 1000 x 1000 / 1e9 = 0.001, which still counts,
  // while 1001 gives 0.001001 and does not. In the first case 999, 1000 and 5 count, hence 3.
  const Case cases[] = {
      {{999, 1000, 1001, 5, 100000}, 3},
      {{1001, 2000}, 0},
      {{1, 2}, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string hits;
    for (std::size_t t = 0; t < c.lengths.size(); ++t)
      hits += "@TranscriptMetaData T" + std::to_string(t) + " " + std::to_string(c.lengths[t]) +
              " true\n";
    // Going round the transcripts gives every one of them reads, 200 each for five lengths and 500
    // each for two, and keeps the total at the 1000 that the expected counts rest on.
    for (int r = 0; r < 1000; ++r)
      hits += ">r" + std::to_string(r) + "\nT" + std::to_string(r % c.lengths.size()) + "\n";
    testing::writeFile(dir.file("in.hits"), hits);
    const RunResult run =
        runTalvo({"-q", "--run-info", dir.file("run.json"), dir.file("in.hits"), dir.file("out")},
                 {"OMP_NUM_THREADS=2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(recordValue(readFile(dir.file("run.json")), "prior_dominated"),
              std::to_string(c.dominated))
        << c.lengths.size() << " transcripts";
  }
}

// --blocks N: the tables of N blocks, which are those of N threads without it, whatever the
// threads that work them, given by -p or OMP_NUM_THREADS; EM included.
TEST(TalvoOptions, BlocksFixTheTablesWhateverTheThreads) {
  TempDir dir;
  // The name serves for both the tables and the record, so each run needs its own. The options are
  // taken by value because the operands are appended to them. A failure is reported with EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value.
  const auto runWith = [&](const std::string& name, std::vector<std::string> options,
                           const std::string& ompThreads) {
    options.insert(options.end(),
                   {"--run-info", dir.file(name + ".json"), TALVO_DEMO_HITS, dir.file(name)});
    const RunResult r = runTalvo(options, {"OMP_NUM_THREADS=" + ompThreads});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r;
  };
  const RunResult today = runWith("six", {}, "6");
  const std::string expected = tables(dir.file("six"));
  runWith("one", {}, "1");
  // Guards the comparisons below: if the number of blocks did not affect the tables, they would
  // pass even with --blocks ignored.
  EXPECT_NE(tables(dir.file("one")), expected) << "one thread and six give the same tables";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* ompThreads;
  };
  // Six blocks are worked by fewer threads (1 and 2), as many (6) and more (11). Where -p or
  // --threads is given, the variable holds a different number, so the run also depends on the
  // command line winning.
  const Case cases[] = {
      {"b1", {"--blocks", "6", "-p", "1"}, "6"},
      {"b2", {"--blocks=6"}, "2"},
      {"b6", {"--blocks", "6", "--threads", "6"}, "1"},
      {"b11", {"-p11", "--blocks", "6"}, "3"},
  };
  for (const Case& c : cases) {
    const RunResult r = runWith(c.name, c.options, c.ompThreads);
    EXPECT_EQ(tables(dir.file(c.name)), expected) << c.name;
    // The EM lines are the same: the same iterations to the same ratios.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'),
              std::count(today.out.begin(), today.out.end(), '\r'))
        << c.name;
    const std::string record = readFile(dir.file(std::string(c.name) + ".json"));
    EXPECT_EQ(recordValue(record, "blocks"), "6") << record;
    EXPECT_NE(record.find("\"seeds\": [1234, 1235, 1236, 1237, 1238, 1239]"), std::string::npos)
        << record;
  }
  // Without --blocks the record gives the thread count as the number of blocks.
  EXPECT_EQ(recordValue(readFile(dir.file("six.json")), "blocks"), "6");
  // The thread count is recorded as requested, even though it exceeds the six blocks.
  EXPECT_EQ(recordValue(readFile(dir.file("b11.json")), "threads"), "11");
}

/// python3, or "" when it is missing outside CI (where the test then skips).
std::string python(std::string& why) {
  // Only these two paths are tried; PATH is not searched.
  for (const char* path : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (std::filesystem::exists(path)) return path;
  why = "needs python3 (Debian package python3) to read the JSON";
  return "";
}

// The record of a run, read by Python's JSON reader from a folder whose name is not UTF-8:
// every field, the counts of the tables and of the console, and the ESS summary that
// talvo-export's intervals table gives from the samples file.
TEST(TalvoOptions, RunInfoRecordsTheRun) {
  std::string why;
  const std::string py = python(why);
  // In CI a missing interpreter is a failure, so that this check cannot drop out unnoticed behind
  // a skip.
  if (py.empty() && testing::inCi()) FAIL() << why;
  if (py.empty()) GTEST_SKIP() << why;
  TempDir top;
  // The byte 0xff never occurs in valid UTF-8, yet a Linux folder name may contain it. It
  // therefore ends up in every path that the record has to write as valid JSON.
  const std::string dir = top.file("r\xff");
  std::filesystem::create_directory(dir);
  const std::string hits = dir + "/in.hits", base = dir + "/out";
  std::filesystem::copy_file(TALVO_DEMO_HITS, hits);
  const RunResult run =
      runTalvo({"--run-info", dir + "/run.json", "--samples", dir + "/s.smp", hits, base},
               {"OMP_NUM_THREADS=2"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Writes the intervals table beside talvo's tables; the script takes the ESS values from its
  // sixth column.
  const RunResult exported =
      runProgram(TALVO_EXPORT_EXE, {"--samples", dir + "/s.smp", hits, base});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The script's arguments are the record, hits file, output base, console text and version. Its
  // latin function turns a path back into bytes and reads each as one Latin-1 character, so the
  // record must show byte 0xff as U+00FF. Cutting 8 characters removes "run.json" to reach the
  // samples file. The key order is checked too, so a new field must be added to the list in its
  // place. With 1835 reads, length x reads <= 10**6 holds up to length 544 (998240) and fails at
  // 545 (1000075).
  const std::string check = R"(
import json, statistics, sys
d, hits, base = json.load(open(sys.argv[1], 'rb')), sys.argv[2], sys.argv[3]
out = open(sys.argv[4], 'rb').read().decode('latin-1')
assert list(d) == ['program', 'version', 'command', 'start_time', 'threads', 'blocks',
                   'hits_file', 'reads', 'transcripts', 'prior_dominated', 'combinations', 'em',
                   'gibbs', 'ess', 'seconds', 'peak_memory_mib'], list(d)
assert d['program'] == 'talvo' and d['version'] == sys.argv[5], d
latin = lambda s: s.encode('utf-8', 'surrogateescape').decode('latin-1')
assert d['hits_file'] == latin(hits), d['hits_file']
assert d['command'][1:] == ['--run-info', latin(sys.argv[1]), '--samples',
                            latin(sys.argv[1][:-8] + 's.smp'), latin(hits), latin(base)], d
assert len(d['start_time']) == 20 and d['start_time'][10] == 'T' and d['start_time'][-1] == 'Z'
assert d['threads'] == 2 and d['blocks'] == 2 and d['gibbs'] == {'iterations': 8192, 'thinning': 8,
                                            'kept_states': 1024, 'seeds': [1234, 1235]}, d
assert d['reads'] == 1835, d['reads']
lengths, hit = {}, set()
for line in open(hits):
    if line.startswith('@TranscriptMetaData'):
        lengths[line.split()[1]] = int(line.split()[2])
    elif line.strip() and line[0] not in '@>':
        hit.add(line.split()[0])
assert d['prior_dominated'] == sum(lengths[t] * d['reads'] <= 10**6 for t in hit), d
rows = open(base + '.talvo').read().splitlines()[1:]
assert d['transcripts'] == len(rows), d['transcripts']
found = out.split('\r\n')[0].split('\r')[-1]
assert found == 'Found %d transcripts in %d transcript combinations.' % (
    d['transcripts'], d['combinations']), found
assert d['em']['iterations'] == out.count('EM iteration '), d['em']
assert 0 <= d['em']['log_likelihood_ratio'] <= 0.1, d['em']
ess = [float(r.split('\t')[5]) for r in open(base + '.intervals.tsv').read().splitlines()[1:]]
close = lambda a, b: abs(a - b) <= 1e-5 * abs(b)
assert close(d['ess']['min'], min(ess)) and close(d['ess']['median'], statistics.median(ess)), (
    d['ess'], sorted(ess))
assert d['ess']['below_100'] == sum(e < 100 for e in ess) > 0, d['ess']
s = d['seconds']
assert list(s) == ['read', 'em', 'gibbs', 'summaries', 'total'], s
assert min(s.values()) >= 0 and s['total'] >= s['gibbs'] and s['total'] > 0, s
assert 1 < d['peak_memory_mib'] < 4096, d['peak_memory_mib']
)";
  // Saved as a file so that the script can read it as bytes: it splits at carriage returns to find
  // the last "Found" line, and text mode would translate them.
  const std::string console = testing::writeFile(dir + "/console.txt", run.out);
  const RunResult checked =
      runProgram(py, {"-c", check, dir + "/run.json", hits, base, console, TALVO_VERSION});
  // A failed assertion in the script ends Python with a nonzero status, and the traceback with the
  // offending values is shown here.
  EXPECT_EQ(checked.status, 0) << checked.err;
}

}  // namespace
}  // namespace talvo
