// Gzip-compressed hits files: the decompressing source on its own (every inflater the build
// has, members cut at every kind of boundary, damaged streams), the reader on top of it, and a
// run of the real executable.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "input/gzip_source.hpp"
#include "input/hits_reader.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::TempDir;
using testing::writeFile;

const char* const kDamaged = "Error reading hits file: the compressed stream is damaged (";
const char* const kTruncated =
    "Error reading hits file: the compressed stream is damaged (the data ends inside a gzip "
    "member).\n";

/// One gzip member holding `data`, written by zlib; `headerFields` adds an extra field (as BGZF
/// has), a name, a comment and a header CRC.
std::string gzipMember(const std::string& data, bool headerFields = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  unsigned char extra[] = {'B', 'C', 2, 0, 0x12, 0x34};
  char name[] = "in.hits";
  char comment[] = "test";
  gz_header header{};
  if (headerFields) {
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.hcrc = 1;
    EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// `data` as consecutive members of `pieceSize` bytes each (the last may be shorter).
std::string gzipMembers(const std::string& data, std::size_t pieceSize) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += pieceSize)
    out += gzipMember(data.substr(i, pieceSize));
  return out;
}

/// The bytes of a string, at most `pieceSize` of them per read.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string bytes, std::size_t pieceSize)
      : bytes_(std::move(bytes)), pieceSize_(pieceSize) {}
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, pieceSize_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pieceSize_;
  std::size_t pos_ = 0;
};

std::unique_ptr<ByteSource> gzipSource(const std::string& compressed, std::size_t pieceSize,
                                       GzipBackend backend) {
  return openGzipSource(std::make_unique<PieceSource>(compressed, pieceSize), backend);
}

/// Everything `source` gives, read in requests of changing sizes.
std::string drain(ByteSource& source) {
  const std::size_t requests[] = {1, 1000, (std::size_t{1} << 20) + 7, 3};
  std::string out;
  std::vector<char> buffer(requests[2]);
  for (std::size_t i = 0;; ++i) {
    const std::size_t got = source.read(buffer.data(), requests[i % 4]);
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

/// A hits file of `reads` reads over 40 transcripts, the same for every call.
std::string hitsText(int reads) {
  std::string text;
  for (int t = 0; t < 40; ++t) text += "@TranscriptMetaData T" + std::to_string(t) + " 1500 true\n";
  text += "@GeneIsoforms G1 T1 T2 T3\n@IdenticalTranscripts T4 T5\n";
  std::uint32_t state = 12345;
  for (int r = 0; r < reads; ++r) {
    text += ">read" + std::to_string(r) + "\n";
    for (int k = 0, n = 1 + r % 4; k < n; ++k) {
      state = state * 1664525u + 1013904223u;
      text += "T" + std::to_string((state >> 16) % 40) + (k + 1 < n ? "\t" : "\n");
    }
  }
  return text;
}

/// Bytes that do not compress (deflate stores them), then text that does: a few MiB, so that
/// the output crosses the source's 1 MiB buffers several times.
std::string mixedData() {
  std::string data;
  std::uint64_t state = 7;
  for (int i = 0; i < (1 << 20) + 333; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    data += static_cast<char>(state >> 56);
  }
  return data + hitsText(120000);
}

/// The message of the InputError that draining `source` throws, "" when it reads fine.
std::string drainError(ByteSource& source) {
  return testing::inputErrorMessage([&] { drain(source); });
}

TEST(GzipSource, BuildHasTheFastInflater) {
#if defined(TALVO_EXPECT_ISAL)
  EXPECT_EQ(gzipBackends().front(), GzipBackend::isal);
#endif
  EXPECT_EQ(gzipBackends().back(), GzipBackend::zlib);
}

TEST(GzipSource, ReadsEveryMemberWhole) {
  const std::string text = hitsText(300);
  const std::string mixed = mixedData();
  struct Case {
    const char* name;
    std::string data;        // what the reader must get
    std::string compressed;  // the gzip bytes
    std::vector<std::size_t> pieceSizes;
  };
  const std::vector<Case> cases = {
      {"one member", text, gzipMember(text), {1, 2, 5, 4096, 1 << 30}},
      {"members of 1000 bytes", text, gzipMembers(text, 1000), {1, 3, 999, 1 << 30}},
      {"empty member, then data", text, gzipMember("") + gzipMember(text), {1, 7, 1 << 30}},
      {"empty members between and after",
       text,
       gzipMember(text.substr(0, 500)) + gzipMember("") + gzipMember("") +
           gzipMember(text.substr(500)) + gzipMember(""),
       {1, 10, 1 << 30}},
      {"header with extra field, name, comment and CRC",
       text,
       gzipMember(text.substr(0, 4000), true) + gzipMember(text.substr(4000), true),
       {1, 11, 1 << 30}},
      {"one empty member", "", gzipMember(""), {1, 1 << 30}},
      {"several MiB, one member", mixed, gzipMember(mixed), {65536, 1 << 30}},
      {"several MiB, BGZF-sized members", mixed, gzipMembers(mixed, 65280), {100000, 1 << 30}},
      // gzip reads zero bytes after the last member as padding (as of a tape block).
      {"zero padding after the last member",
       text,
       gzipMember(text) + std::string(16, '\0'),
       {1, 7, 1 << 30}},
      {"one zero byte after members", text, gzipMembers(text, 1000) + '\0', {1, 1 << 30}},
      {"zero padding of 3 MiB, past the input buffer",
       text,
       gzipMember(text) + std::string(3 << 20, '\0'),
       {4096, 1 << 30}},
      {"zero padding after one empty member",
       "",
       gzipMember("") + std::string(512, '\0'),
       {1, 1 << 30}},
  };
  for (GzipBackend backend : gzipBackends()) {
    for (const Case& c : cases) {
      for (std::size_t pieceSize : c.pieceSizes) {
        std::unique_ptr<ByteSource> source = gzipSource(c.compressed, pieceSize, backend);
        const std::string got = drain(*source);
        EXPECT_TRUE(got == c.data)
            << c.name << ", pieces of " << pieceSize << ", " << gzipBackendName(backend) << ": "
            << got.size() << " bytes, " << c.data.size() << " expected";
      }
    }
  }
}

TEST(GzipSource, DamagedStreamsAreErrors) {
  const std::string text = hitsText(300);
  const std::string member = gzipMember(text);
  const std::size_t n = member.size();
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
  };
  // Bytes after the last member that gzip calls trailing garbage: the message says so.
  const auto trailing = [](int members, std::size_t offset) {
    return "Error reading hits file: after gzip member " + std::to_string(members) +
           ", the bytes at offset " + std::to_string(offset) +
           " are neither another gzip member nor zero padding.\n";
  };
  const std::string zeros(16, '\0');
  struct Case {
    const char* name;
    std::string compressed;
    std::string message;  // empty: a damaged stream, which the message says
  };
  const std::vector<Case> cases = {
      {"magic bytes alone", member.substr(0, 2), kTruncated},
      {"header alone", member.substr(0, 10), kTruncated},
      {"cut in the deflate data", member.substr(0, n / 2), kTruncated},
      {"cut before the trailer", member.substr(0, n - 8), kTruncated},
      {"cut inside the trailer", member.substr(0, n - 3), kTruncated},
      {"second member cut", member + member.substr(0, n / 2), kTruncated},
      {"second member's magic bytes alone", member + member.substr(0, 2), kTruncated},
      {"wrong CRC-32", flipped(member, n - 6), ""},
      {"wrong length", flipped(member, n - 2), ""},
      {"corrupt byte in the middle", flipped(member, n / 2), ""},
      {"unknown compression method", member.substr(0, 2) + '\x07' + member.substr(3), ""},
      {"text after the last member", member + "not another gzip member", trailing(1, n)},
      {"text after the third member", member + member + member + "x", trailing(3, 3 * n)},
      {"one magic byte after the last member", member + '\x1f', trailing(1, n)},
      {"zero padding, then other bytes", member + zeros + "\x01" + zeros, trailing(1, n + 16)},
      {"zero padding, then another member", member + zeros + member, trailing(1, n + 16)},
  };
  for (GzipBackend backend : gzipBackends()) {
    for (const Case& c : cases) {
      for (std::size_t pieceSize : {std::size_t{1}, std::size_t{1} << 30}) {
        std::unique_ptr<ByteSource> source = gzipSource(c.compressed, pieceSize, backend);
        const std::string message = drainError(*source);
        const std::string where = std::string(c.name) + ", " + gzipBackendName(backend) +
                                  ", pieces of " + std::to_string(pieceSize);
        if (!c.message.empty()) {
          EXPECT_EQ(message, c.message) << where;
        } else {
          EXPECT_EQ(message.rfind(kDamaged, 0), 0u) << where << ": " << message;
          EXPECT_NE(message, kTruncated) << where;
          EXPECT_TRUE(message.ends_with(").\n")) << where << ": " << message;
        }
      }
    }
  }
}

TEST(GzipSource, NoCorruptByteGivesWrongData) {
  // A flipped bit after the ten header bytes (deflate data, CRC-32, length) is an error, unless
  // the deflate data still decode to the same bytes (a code-length table can absorb it). One
  // member of text (Huffman-coded blocks), one of bytes that deflate stores as they are.
  const std::string texts[] = {hitsText(20), mixedData().substr(0, 300)};
  for (GzipBackend backend : gzipBackends()) {
    for (const std::string& text : texts) {
      const std::string member = gzipMember(text);
      int caught = 0;
      for (std::size_t at = 10; at < member.size(); ++at) {
        for (unsigned char mask : {0x01, 0x80}) {
          std::string damaged = member;
          damaged[at] = static_cast<char>(damaged[at] ^ mask);
          std::unique_ptr<ByteSource> source = gzipSource(damaged, 1 << 30, backend);
          std::string got;
          try {
            got = drain(*source);
          } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(kDamaged, 0), 0u) << e.what();
            ++caught;
            continue;
          }
          EXPECT_TRUE(got == text) << "byte " << at << " of " << member.size() << ", mask "
                                   << int{mask} << ", " << gzipBackendName(backend);
        }
      }
      // Nearly every flip is an error; the few harmless ones must stay few.
      EXPECT_GE(caught, 2 * static_cast<int>(member.size() - 10) - 4) << gzipBackendName(backend);
    }
  }
}

TEST(GzipSource, ErrorOfTheUnderlyingSourcePassesThrough) {
  class FailingSource : public ByteSource {
   public:
    explicit FailingSource(std::string head) : head_(std::move(head)) {}
    std::size_t read(char* buffer, std::size_t size) override {
      if (head_.empty()) throw InputError("Error reading hits file: Input/output error.\n");
      const std::size_t n = std::min(size, head_.size());
      std::copy_n(head_.data(), n, buffer);
      head_.erase(0, n);
      return n;
    }

   private:
    std::string head_;
  };
  const std::string text = hitsText(2000);
  const std::string compressed = gzipMember(text);
  for (GzipBackend backend : gzipBackends()) {
    std::unique_ptr<ByteSource> source =
        openGzipSource(std::make_unique<FailingSource>(compressed.substr(0, 3000)), backend);
    EXPECT_EQ(drainError(*source), "Error reading hits file: Input/output error.\n");
  }
}

TEST(GzipSource, LeavingEarlyStopsTheThread) {
  // The reader gives up after a few bytes of a stream much longer than the buffers the thread
  // fills ahead, which then waits for one to come free: the source must still end cleanly.
  const std::string compressed = gzipMember(std::string(std::size_t{32} << 20, 'x'));
  for (GzipBackend backend : gzipBackends()) {
    std::unique_ptr<ByteSource> source = gzipSource(compressed, 4096, backend);
    char buffer[16];
    EXPECT_EQ(source->read(buffer, sizeof buffer), sizeof buffer);
    source.reset();
  }
}

/// Everything the reader builds from one file, as text.
struct Reading {
  std::string firstLine;
  std::vector<std::string> ids;
  std::vector<std::vector<std::int32_t>> reads;
  std::size_t transcripts = 0;
  bool operator==(const Reading&) const = default;
};

Reading readAll(HitsFile& file) {
  Reading r;
  HitsHeader header;
  r.firstLine = readHitsHeader(file, header);
  r.transcripts = header.catalogue.size();
  TranscriptIndex index;
  readHitRecords(file, r.firstLine, index, [&](std::span<const std::int32_t> list) {
    r.reads.emplace_back(list.begin(), list.end());
  });
  r.ids = index.ids();
  return r;
}

TEST(CompressedHitsFile, ReadsLikeThePlainFile) {
  TempDir dir;
  const std::string text = hitsText(3000);
  HitsFile plainFile(std::make_unique<PieceSource>(text, 1 << 30));
  const Reading plain = readAll(plainFile);
  ASSERT_EQ(plain.reads.size(), 3000u);
  const std::string forms[] = {gzipMember(text), gzipMember("") + gzipMembers(text, 777)};
  for (const std::string& compressed : forms) {
    // Through openHitsFile, which tells the compressed file by its first bytes.
    const std::string path = writeFile(dir.file("in.hits.gz"), compressed);
    EXPECT_TRUE(readAll(*openHitsFile(path)) == plain) << compressed.size();
    // Reader blocks and compressed pieces of odd sizes, so that words, lines and members are
    // cut everywhere.
    for (GzipBackend backend : gzipBackends()) {
      for (std::size_t blockSize : {1, 7, 64, 1000}) {
        HitsFile file(gzipSource(compressed, 13, backend), blockSize);
        EXPECT_TRUE(readAll(file) == plain)
            << gzipBackendName(backend) << ", block " << blockSize << ", " << compressed.size();
      }
    }
  }
}

TEST(CompressedHitsFile, DamageIsReportedThroughTheReader) {
  TempDir dir;
  const std::string compressed = gzipMember(hitsText(3000));
  const std::string path = writeFile(dir.file("cut.hits.gz"), compressed.substr(0, 5000));
  try {
    std::unique_ptr<HitsFile> file = openHitsFile(path);
    readAll(*file);
    ADD_FAILURE() << "a truncated file read without an error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), kTruncated);
  }
}

const char* const kSuffixes[] = {".talvo", ".amalgamated.talvo", ".gene.talvo"};

TEST(CompressedHitsFile, TalvoGivesTheSameTablesAsForThePlainFile) {
  TempDir dir;
  // Few reads, so that the run stays short in the sanitizer build too; still many members.
  const std::string text = hitsText(300);
  const std::string plain = writeFile(dir.file("in.hits"), text);
  const std::string compressed = writeFile(dir.file("in.hits.gz"), gzipMembers(text, 400));
  const testing::RunResult a = testing::runTalvo({plain, dir.file("plain")});
  const testing::RunResult b = testing::runTalvo({compressed, dir.file("gz")});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  for (const char* suffix : kSuffixes) {
    const std::string table = testing::readFile(dir.file(std::string("plain") + suffix));
    EXPECT_NE(table.find('\n'), std::string::npos) << suffix;
    EXPECT_EQ(testing::readFile(dir.file(std::string("gz") + suffix)), table) << suffix;
  }

  const std::string cut = writeFile(dir.file("cut.hits.gz"), gzipMember(text).substr(0, 1000));
  const testing::RunResult c = testing::runTalvo({cut, dir.file("cut")});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, kTruncated);
  for (const char* suffix : kSuffixes)
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("cut") + suffix))) << suffix;
}

}  // namespace
}  // namespace talvo
