#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/atomic_file.hpp"

struct BGZF;
struct hts_tpool;

namespace talvo::convert {

class NameOrder;

/// The output rule's message for a refused `-o` file, in talvo-hits's wording:
/// "talvo-hits: cannot create PATH: REASON\n".
std::string hitsOutputRefusal(const std::string& path, const std::string& what,
                              const std::string& reason);

/// The destination of a hits file: standard output ("-"), or an AtomicFile that appears under
/// its name only when `commit` runs, so that a failed or interrupted run leaves nothing under
/// the final name and no temporary file. A name ending in ".gz" is written gzip-compressed
/// (BGZF, a series of gzip members); either way into the AtomicFile's descriptor, compressed on the
/// threads of `pool` when one is given.
class HitsOutput {
 public:
  /// Opens the destination; throws InputError when it cannot be created.
  HitsOutput(const std::string& path, hts_tpool* pool);
  /// Removes the temporary file unless `commit` has run.
  ~HitsOutput();
  HitsOutput(const HitsOutput&) = delete;
  HitsOutput& operator=(const HitsOutput&) = delete;

  /// Appends `text`; buffered.
  void write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushSize) flush();
  }
  /// Holds the hit records written from now on and writes them at `commit`, after what `write`
  /// gave until then, in name order or else in the order they came (see NameOrder), in at most
  /// `memory` bytes and sort files in `folder`, sorting the last of them on up to `threads`
  /// threads besides this one. Once only.
  void holdRecords(std::uint64_t memory, const std::string& folder, bool nameOrder,
                   unsigned threads = 0);
  /// Appends the hit record of a deferred record (see HitRules::deferLoneMates).
  using Resolve = std::function<void(std::string_view record, std::string& text)>;
  /// From now on a deferred record is written as the hit record that a Resolve from
  /// `makeResolve` appends for it, when it is written out; those held are resolved all at once
  /// when the held records are written, on the threads of `holdRecords` (each with a Resolve of
  /// its own), and written in their places.
  void resolveDeferred(std::function<Resolve()> makeResolve);

  /// Writes the records held (after what `write` gave so far) and holds no more; `commit`
  /// does it when it has not been done.
  void finishRecords();

  /// Appends whole hit records, writing out at the same bytes as `write` of each piece in turn
  /// would: the ">", the name, the line feed, each transcript line.
  void writeRecords(std::string_view records);
  /// Writes everything out, closes the file and gives it its final name, together with the
  /// files of `companions` (complete, not yet committed): all of them or, on any failure, none,
  /// every earlier file of their names kept. Throws InputError when writing fails.
  void commit(std::span<AtomicFile* const> companions = {});

 private:
  static constexpr std::size_t kFlushSize = std::size_t{1} << 20;

  void flush();
  void writeResolved(std::string_view records);
  /// writeRecords without the held records or the deferred ones.
  void writeAsTheyAre(std::string_view records);
  /// The system's error number of the last failed write of the BGZF stream: on threads, the
  /// thread that wrote it failed, and this thread's errno says nothing.
  int compressedError() const;
  [[noreturn]] void writeError(const char* what, int error) const;

  std::string path_;
  std::unique_ptr<AtomicFile> file_;  // none for standard output
  int fd_ = -1;                       // the descriptor written when there is no BGZF stream
  BGZF* compressed_ = nullptr;
  int compressedFd_ = -1;  // the descriptor that the BGZF stream writes
  std::string buffer_;
  std::unique_ptr<NameOrder> order_;  // none when the records go out as they come
  std::unique_ptr<NameOrder> spent_;  // the order once finished, freed with this object
  unsigned holdThreads_ = 0;          // of holdRecords
  bool toPipe_ = false;               // standard output is a pipe
  std::function<Resolve()> makeResolve_;
  Resolve resolve_;  // of the deferred records that are not held
  std::string resolved_;
};

}  // namespace talvo::convert
