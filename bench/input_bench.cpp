// Times the input phase of a run on one hits file, plain or gzip-compressed, step by step as
// talvo's run makes it: open, header, records with the combination counter and its
// finishReading, transpose, sizes and scaled lengths.
// Prints the seconds of each step, the rate in MB/s of (decompressed) hits file, the counts, the
// bytes held by M, MT and the id tables, and the peak resident memory of the process.
//
// Usage: input_bench HITS_FILE [BLOCK_SIZE_BYTES [zlib]]   (zlib: inflate with zlib, not isa-l)

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "common/error.hpp"
#include "estimation/estimation_input.hpp"
#include "input/gzip_source.hpp"
#include "input/hits_reader.hpp"
#include "input/sparse_matrix.hpp"
#include "run/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Formats the progress lines like a console would, then drops them.
class DiscardBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

double secondsSince(Clock::time_point& start) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - start).count();
  start = now;
  return seconds;
}

/// Heap bytes of a string beyond the object itself (with the allocator's usual 16-byte header).
std::size_t stringHeap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 + 16 : 0;
}

/// An estimate of the heap bytes of the header tables: nodes, buckets and strings.
std::size_t headerBytes(const talvo::HitsHeader& header) {
  std::size_t bytes = header.catalogue.bucket_count() * sizeof(void*);
  for (const auto& [id, length] : header.catalogue) bytes += 64 + stringHeap(id);
  for (const auto& [gene, isoforms] : header.genes) {
    bytes += 96 + stringHeap(gene) + isoforms.capacity() * sizeof(std::string);
    for (const std::string& id : isoforms) bytes += stringHeap(id);
  }
  for (const auto& group : header.groups) {
    bytes += group.capacity() * sizeof(std::string);
    for (const std::string& id : group) bytes += stringHeap(id);
  }
  return bytes;
}

/// Passes the bytes of another source on and counts them.
class CountingSource : public talvo::ByteSource {
 public:
  CountingSource(std::unique_ptr<talvo::ByteSource> source, std::size_t& count)
      : source_(std::move(source)), count_(count) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t got = source_->read(buffer, size);
    count_ += got;
    return got;
  }

 private:
  std::unique_ptr<talvo::ByteSource> source_;
  std::size_t& count_;
};

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::string(argv[3]) != "zlib")) {
    std::cerr << "Usage: input_bench HITS_FILE [BLOCK_SIZE_BYTES [zlib]]\n";
    return 1;
  }
  const std::size_t blockSize =
      argc >= 3 ? std::stoull(argv[2]) : talvo::HitsFile::kDefaultBlockSize;
  const talvo::GzipBackend backend =
      argc == 4 ? talvo::GzipBackend::zlib : talvo::gzipBackends().front();
  struct stat info;
  if (::stat(argv[1], &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const double storedMB = static_cast<double>(info.st_size) / 1e6;

  try {
    DiscardBuffer discard;
    std::ostream progress(&discard);
    const Clock::time_point begin = Clock::now();
    Clock::time_point start = begin;

    // The source of openHitsFile, with the bytes it gives counted.
    std::size_t bytes = 0;
    auto file = std::make_unique<talvo::HitsFile>(
        std::make_unique<CountingSource>(talvo::openHitsSource(argv[1], backend), bytes),
        blockSize);
    const talvo::HeaderRead header = talvo::readHeader(*file);
    const double headerSeconds = secondsSince(start);

    talvo::RecordsRead records =
        talvo::readRecords(std::move(file), header.firstReadLine, progress);
    const double recordSeconds = secondsSince(start);
    talvo::CsrMatrix MT = talvo::transposeAnnounced(records.combinations.M, progress);
    const double transposeSeconds = secondsSince(start);
    const talvo::EstimationInput input = talvo::estimationInput(
        std::move(records.combinations), std::move(MT), header.header.catalogue, records.index);
    const double prepareSeconds = secondsSince(start);
    const double total = std::chrono::duration<double>(Clock::now() - begin).count();

    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    const std::size_t mBytes = talvo::heapBytes(input.M), mtBytes = talvo::heapBytes(input.MT);
    const std::size_t idBytes = records.index.heapBytes();
    const std::size_t headBytes = headerBytes(header.header);
    const std::size_t base = mBytes + mtBytes + idBytes + headBytes;

    const double fileMB = static_cast<double>(bytes) / 1e6;
    std::printf("file            %.1f MB (%.1f MB stored), block %zu bytes, gzip by %s\n", fileMB,
                storedMB, blockSize, talvo::gzipBackendName(backend));
    std::printf("header          %.3f s\n", headerSeconds);
    std::printf("records         %.3f s (finishReading included)\n", recordSeconds);
    std::printf("transpose       %.3f s\n", transposeSeconds);
    std::printf("sizes, lengths  %.3f s\n", prepareSeconds);
    std::printf("input phase     %.3f s, %.0f MB/s\n", total, fileMB / total);
    std::printf("reads %d, transcripts %d, combinations %d, entries %llu\n", input.totalReads,
                input.nT(), input.nC(), static_cast<unsigned long long>(input.M.entries()));
    std::printf("M %.1f MiB, MT %.1f MiB, transcript index %.1f MiB, header tables ~%.1f MiB\n",
                mib(mBytes), mib(mtBytes), mib(idBytes), mib(headBytes));
    std::printf("combination index at end of reading %.1f MiB (freed by finishReading)\n",
                mib(records.combinationIndexBytes));
    std::printf("peak RSS %.1f MiB = %.2f x (M + MT + id tables = %.1f MiB)\n", mib(peak),
                static_cast<double>(peak) / static_cast<double>(base), mib(base));
  } catch (const talvo::InputError& e) {
    std::cerr << e.what();
    return 1;
  }
  return 0;
}
