#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::convert {

/// The number of bytes SIZE names: a whole number, optionally followed by K, M, G or T (powers
/// of 1024, either case); nothing when it is not such a size or is 0.
std::optional<std::uint64_t> parseMemorySize(std::string_view text);

/// The folder of the sort files: TMPDIR, or /tmp when TMPDIR is unset or empty.
std::string sortFolder();

/// Holds the hit records of a conversion and gives them back in name order: by their bytes,
/// which order them by read name (the name is the first line, and its line feed sorts before any
/// byte a name can hold) and the records of one name by their transcripts, so that the order
/// depends only on the records, never on the order they came in.
///
/// Up to `memory` bytes of records and their index are held in memory. Beyond that the records
/// held are sorted and written as a run to a file in `folder`, and at the end the runs and the
/// records still held are merged. A run file loses its name as soon as it is created, so it
/// never outlives the process, however that ends; its space is freed when the object goes. The
/// merge reads each run through a buffer of its own (at most kMaxRuns of them: more runs are
/// merged into one first).
class NameOrder {
 public:
  static constexpr std::size_t kMaxRuns = 64;
  static constexpr std::size_t kRunBuffer = std::size_t{256} << 10;
  /// Held records are sorted in segments of this many as they come, and the segments merged.
  static constexpr std::size_t kSegmentEntries = std::size_t{1} << 20;

  /// The least entries that a thread sorts of the records held when they are written out.
  static constexpr std::size_t kPieceEntries = std::size_t{1} << 16;

  /// Throws InputError when `folder` takes no file. Unless `sorted`, the records are given back
  /// in the order they came in, held the same way. Held records are sorted in segments of
  /// `segmentEntries` as they come; those not yet sorted at `finish` are sorted in pieces on
  /// up to `threads` threads besides the calling one, started for that, each taking at least
  /// `pieceEntries`.
  NameOrder(std::uint64_t memory, std::string folder, bool sorted = true,
            std::size_t segmentEntries = kSegmentEntries, unsigned threads = 0,
            std::size_t pieceEntries = kPieceEntries);
  ~NameOrder();
  NameOrder(const NameOrder&) = delete;
  NameOrder& operator=(const NameOrder&) = delete;

  /// Appends the text that stands for `record` in the output (nothing leaves it out).
  using Rewrite = std::function<void(std::string_view record, std::string& text)>;
  /// The least records that a thread rewrites at `finish`.
  static constexpr std::size_t kRewritePiece = 256;

  /// From now on lists the records whose byte after their name line is `mark` as they are
  /// taken, for `finish` to rewrite those still held. Call before `add`.
  void markRewrites(char mark, std::size_t rewritePiece = kRewritePiece);
  /// Takes whole hit records, each a ">" line and its transcript lines. Throws InputError when a
  /// run cannot be written.
  void add(std::string_view records);
  /// Gives every record taken, one at a time and in name order (or in the order they came), to
  /// `write`. Call once; the memory of the records goes with the object. With `makeRewrite`, each
  /// marked record still held is given as the text that a Rewrite of it appends, in its own place
  /// (the order is that of the records taken): all of them are rewritten first, in pieces of at
  /// least `rewritePiece` records on up to `threads` threads besides this one, each piece by a
  /// Rewrite of its own from `makeRewrite` (called on this thread). Records that were written to
  /// runs are given as they were taken. An exception of a Rewrite comes out of `finish`, before
  /// anything is written.
  void finish(const std::function<void(std::string_view)>& write,
              const std::function<Rewrite()>& makeRewrite = {});
  /// The same records in the same order, but given to `write` in pieces of whole records: the
  /// records held go in pieces of about `pieceBytes`, which, when sorted, are merged on up to
  /// `mergeThreads` threads besides this one, each piece by one thread (those of runs still go
  /// one at a time). A piece names the records it holds nowhere but in their bytes.
  void finishInPieces(const std::function<void(std::string_view)>& write,
                      const std::function<Rewrite()>& makeRewrite, unsigned mergeThreads,
                      std::size_t pieceBytes = kOutputPiece);
  /// The bytes of records that one thread merges into one piece for finishInPieces.
  static constexpr std::size_t kOutputPiece = std::size_t{2} << 20;

  /// Runs written to files so far, merged runs included.
  std::size_t runsWritten() const { return runsWritten_; }

 private:
  struct Entry {
    std::uint64_t key;     // the first 8 bytes after ">", big-endian, zero-padded
    std::uint64_t offset;  // of the record in the text
    std::uint32_t length;
    std::uint32_t marked;  // 1 + its number in marked_, or 0 when it is not marked
  };
  class RunFile;
  class RunReader;

  void addRecord(std::string_view record);
  /// Rewrites the marked records held into rewritten_.
  void rewriteMarked(const std::function<Rewrite()>& makeRewrite);
  /// A held record as it is to be given: rewritten, or as it was taken.
  std::string_view given(const Entry& entry) const {
    return entry.marked != 0 && !rewritten_.empty() ? rewritten_[entry.marked - 1] : held(entry);
  }
  bool makeRoom(std::size_t bytes);
  /// Sorts the entries that came since the last sorted segment into a segment of their own.
  void sortNewest();
  /// The same in pieces, each a segment, on threads besides this one; false when there are no
  /// threads to start or too few entries are new.
  bool sortNewestOnThreads();
  void sortHeld();
  /// finish, or finishInPieces when `pieceBytes` is not 0.
  void finishWith(const std::function<void(std::string_view)>& write,
                  const std::function<Rewrite()>& makeRewrite, std::size_t pieceBytes,
                  unsigned mergeThreads = 0);
  /// finishInPieces for the records held when there are no runs.
  void writeHeldInPieces(const std::function<void(std::string_view)>& write, std::size_t pieceBytes,
                         unsigned mergeThreads);
  /// Calls `write` with each held record, in name order when sorted (sortHeld first), else as
  /// they came.
  void forEachHeld(const std::function<void(std::string_view)>& write);
  void spill();
  void addRun(std::unique_ptr<RunFile> run);
  void mergeRuns(std::vector<std::unique_ptr<RunFile>>& runs, bool withHeld,
                 const std::function<void(std::string_view)>& write);
  std::unique_ptr<RunFile> newRun();
  std::string_view held(const Entry& entry) const {
    return std::string_view(memory_.get() + entry.offset, entry.length);
  }
  /// The order of held records: by key, then by their bytes.
  bool entryBefore(const Entry& a, const Entry& b) const;
  Entry* entriesBegin() const { return reinterpret_cast<Entry*>(memory_.get() + entryStart_); }
  Entry* entriesEnd() const { return reinterpret_cast<Entry*>(memory_.get() + capacity_); }

  std::uint64_t budget_;
  std::string folder_;
  bool sorted_;
  std::size_t segmentBytes_;  // of the entries of a segment
  unsigned threads_;
  std::size_t pieceEntries_;
  // Held records: their text from the start of memory_ up, their entries from its end down.
  std::unique_ptr<char[]> memory_;
  std::size_t capacity_ = 0;     // of memory_, a multiple of sizeof(Entry)
  std::size_t textEnd_ = 0;      // end of the held text
  std::size_t entryStart_ = 0;   // first held entry
  std::size_t unsortedEnd_ = 0;  // end of the entries not yet in a sorted segment
  std::vector<std::pair<std::size_t, std::size_t>> segments_;  // sorted entries [first, end)
  std::vector<std::unique_ptr<RunFile>> runs_;
  std::size_t runsWritten_ = 0;
  // The marked records held: their place in the text, by number; their rewritten text once
  // `finish` has made it, in the texts of rewrittenTexts_.
  bool marking_ = false;
  char mark_ = 0;
  std::size_t rewritePiece_ = kRewritePiece;
  std::vector<std::pair<std::size_t, std::uint32_t>> marked_;  // offset, length
  std::vector<std::string> rewrittenTexts_;
  std::vector<std::string_view> rewritten_;
};

}  // namespace talvo::convert
