/*
 * Exercises the ZIP writer end to end: archives are written into a temporary directory, then read
 * back by Python's zipfile and by unzip, so the format is judged by independent readers. The
 * fixture supplies the directory and the Python script, while a file sink and a generated reader
 * let multi-gigabyte entries pass through without being stored. Two further tests need no outside
 * tool: one checks name deduplication, the other that an entry must keep to its declared size. The
 * archive tests call Close before running a reader, since the central directory is written there.
 */
#include "internal/dashboard/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/local_time.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::CommandOutput;

// A sink into a file that leaves holes where whole chunks of zeros come, so
// archives of several GiB take no disk space.
class SparseFileSink : public common::Writer {
 public:
  // O_TRUNC matters for the holes: ranges skipped later read as zeros only because no older
  // content is left in the file.
  explicit SparseFileSink(const fs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~SparseFileSink() override { ::close(fd_); }
  common::Status Write(common::ByteView data) override {
    static const std::vector<uint8_t> kZeros(1 << 20);
    // The lower bound sends small pieces such as headers down the ordinary path, and the upper
    // bound keeps memcmp inside the 1 MiB zero buffer. A zero chunk above 1 MiB is therefore
    // written out in full.
    const bool zeros = data.size() >= 4096 && data.size() <= kZeros.size() &&
                       std::memcmp(data.data(), kZeros.data(), data.size()) == 0;
    if (zeros) {
      pos_ += data.size();
      // Growing the file to the new position makes the skipped range part of it, so an archive
      // piece ending in zeros still has its full length. With pos_ at 100 and 8192 zeros, the file
      // becomes 8292 bytes long and nothing is written.
      return ::ftruncate(fd_, off_t(pos_)) == 0 ? common::Ok() : common::Fail("truncate");
    }
    // A short write counts as a failure too, so pos_ advances here only when the whole chunk has
    // landed.
    if (::pwrite(fd_, data.data(), data.size(), off_t(pos_)) != ssize_t(data.size())) {
      return common::Fail("write");
    }
    pos_ += data.size();
    return common::Ok();
  }

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// A stream of `n` zero bytes.
class Zeros : public common::Reader {
 public:
  explicit Zeros(uint64_t n) : left_(n) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) {
      return common::Fail(common::ErrEOF);
    }
    // The last read may be shorter than the buffer; end of stream is reported by the call after
    // it, once left_ has reached 0.
    const size_t n = size_t(std::min<uint64_t>(left_, buf.size()));
    std::memset(buf.data(), 0, n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

// The shell commands name their files relative to the temporary directory, so they depend on it
// being the working directory.
class ZipWriterTest : public testsupport::InTempDir {
 protected:
  ZipWriterTest() : InTempDir("zip-writer-") {}

  // python3 zipfile's view: one line per entry, "name|size|crc|date_time", then
  // the result of testzip() for the entries named in `test` ("all" for every one).
  std::string PythonView(const fs::path& zip, const std::string& test) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python starts. Archives with more than 7 entries have just the first 5 and last
    // 2 listed, but the count covers them all. Reading goes in 4 MiB pieces, and the CRC is
    // recomputed and compared with the directory's.
    std::ofstream(dir_ / "view.py") << R"(import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
infos = z.infolist()
for i in infos[:5] + infos[-2:] if len(infos) > 7 else infos:
    print("%s|%d|%08x|%04d-%02d-%02d %02d:%02d:%02d" % ((i.filename, i.file_size, i.CRC) + i.date_time))
print("count", len(infos))
for i in infos:
    if sys.argv[2] == "all" or i.filename == sys.argv[2]:
        crc = 0
        with z.open(i) as f:
            while True:
                b = f.read(1 << 22)
                if not b:
                    break
                crc = zlib.crc32(b, crc)
        print("read", i.filename, "ok" if crc == i.CRC else "bad")
)";
    // Python's error output is merged into the result, so a traceback appears in the message of
    // the failed expectation.
    return CommandOutput("python3 view.py '" + zip.string() + "' '" + test + "' 2>&1");
  }
};

// The local time as a ZIP's MS-DOS field can hold it. That field counts seconds in steps of two,
// so the second is rounded down to even: 19:02:03 becomes 19:02:02.
std::string dosText(std::chrono::system_clock::time_point t) {
  const auto f = common::LocalTime::In(t).Fields();
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u", f.Year, f.Month, f.Day, f.Hour, f.Minute,
                f.Second / 2 * 2);
  return b;
}

TEST_F(ZipWriterTest, EntriesOfEveryKindReadBackInBothTools) {
  const auto t1 = std::chrono::system_clock::time_point(1765648800s);  // 2025-12-13
  // Adds 1 h 2 min 3 s; the odd second makes the two-second rounding in dosText visible.
  const auto t2 = t1 + 3723s;
  std::ofstream(dir_ / "part.ts") << std::string(300000, 'x') << "end";
  SparseFileSink sink(dir_ / "a.zip");
  ZipWriter zw(sink);
  ASSERT_TRUE(zipFile(zw, "Caméra 1/part.ts", t1, (dir_ / "part.ts").string()));
  common::BytesReader streamed(common::ByteView(reinterpret_cast<const uint8_t*>("streamed bytes"), 14));
  ASSERT_TRUE(zipStream(zw, "Studio (2).mp4", t2, streamed));
  ASSERT_TRUE(zw.Begin("markers.txt", t2, ZipMethod::Deflate));
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "14:05:09  marker " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(zw.Write(common::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
  }
  // The markers entry was not ended, so this Begin also has to finish it, and Close does the same
  // for the empty entry. The count of 4 below shows that both were kept.
  ASSERT_TRUE(zw.Begin("empty.txt", t1, ZipMethod::Store));
  ASSERT_TRUE(zw.Close());
  EXPECT_FALSE(zw.Begin("late.txt", t1, ZipMethod::Store));

  const std::string unzip = CommandOutput("unzip -t a.zip >/dev/null 2>&1; echo $?");
  EXPECT_EQ(unzip, "0\n");
  const std::string view = PythonView(dir_ / "a.zip", "all");
  // 300000 filler bytes plus the 3 of "end".
  EXPECT_NE(view.find("Caméra 1/part.ts|300003|"), std::string::npos) << view;
  EXPECT_NE(view.find("|" + dosText(t1) + "\n"), std::string::npos) << view;
  EXPECT_NE(view.find("Studio (2).mp4|14|"), std::string::npos) << view;
  EXPECT_NE(view.find("|" + dosText(t2) + "\n"), std::string::npos) << view;
  EXPECT_NE(view.find("count 4\n"), std::string::npos) << view;
  EXPECT_EQ(view.find("bad"), std::string::npos) << view;
  // Asks just for some inflated output; the content is covered by the CRC check in PythonView.
  EXPECT_NE(CommandOutput("unzip -p a.zip markers.txt | head -c 20"), "") << view;
  EXPECT_EQ(CommandOutput("unzip -p a.zip 'Studio (2).mp4'"), "streamed bytes");
  // unzip shows the UTF-8 name and the extended (UTC) time as local time.
  EXPECT_NE(CommandOutput("unzip -l a.zip").find("Caméra 1/part.ts"), std::string::npos);
}

TEST_F(ZipWriterTest, MoreEntriesThanTheClassicCountHolds) {
  SparseFileSink sink(dir_ / "many.zip");
  ZipWriter zw(sink);
  const auto t = std::chrono::system_clock::now();
  // The classic end record counts entries in 16 bits, at most 65535, so 70000 needs the ZIP64 one.
  // Reading back the last entry shows that the directory is usable past that limit.
  for (int i = 0; i < 70000; ++i) {
    ASSERT_TRUE(zw.Begin("f" + std::to_string(i), t, ZipMethod::Store));
    ASSERT_TRUE(zw.Write(common::ByteView(reinterpret_cast<const uint8_t*>("x"), 1)));
  }
  ASSERT_TRUE(zw.Close());
  const std::string view = PythonView(dir_ / "many.zip", "f69999");
  EXPECT_NE(view.find("count 70000\n"), std::string::npos) << view;
  EXPECT_NE(view.find("read f69999 ok"), std::string::npos) << view;
  EXPECT_EQ(CommandOutput("unzip -t many.zip >/dev/null 2>&1; echo $?"), "0\n");
}

// Entries and offsets past 4 GiB, from a sparse file and from a generated
// stream, so that nothing of that size touches the disk.
TEST_F(ZipWriterTest, Zip64SizesAndOffsets) {
  constexpr uint64_t kBig = 4608ULL << 20;  // 4.5 GiB
  {
    std::ofstream(dir_ / "sparse.bin");
    // Extending an empty file gives it the full length without allocating data blocks.
    ASSERT_EQ(::truncate((dir_ / "sparse.bin").c_str(), off_t(kBig)), 0);
  }
  const auto t = std::chrono::system_clock::time_point(1765648800s);
  SparseFileSink sink(dir_ / "big.zip");
  ZipWriter zw(sink);
  ASSERT_TRUE(zipFile(zw, "sparse.bin", t, (dir_ / "sparse.bin").string()));
  Zeros zeros(kBig);
  ASSERT_TRUE(zipStream(zw, "streamed.bin", t, zeros));
  // Its header lies beyond both big entries, so a reader finds this small entry only through a
  // 64-bit offset.
  ASSERT_TRUE(zw.Begin("after.txt", t, ZipMethod::Deflate));
  ASSERT_TRUE(zw.Write(common::ByteView(reinterpret_cast<const uint8_t*>("after"), 5)));
  ASSERT_TRUE(zw.Close());
  // Both big entries are stored uncompressed, so their contents alone take 2 * kBig, and the
  // headers come on top.
  EXPECT_GT(zw.Offset(), 2 * kBig);

  const std::string view = PythonView(dir_ / "big.zip", "after.txt");
  EXPECT_NE(view.find("sparse.bin|" + std::to_string(kBig) + "|"), std::string::npos) << view;
  EXPECT_NE(view.find("streamed.bin|" + std::to_string(kBig) + "|"), std::string::npos) << view;
  EXPECT_NE(view.find("read after.txt ok"), std::string::npos) << view;
  EXPECT_EQ(CommandOutput("unzip -t big.zip after.txt 2>&1 | tail -1"),
            "No errors detected in big.zip for the 1 file tested.\n");
  EXPECT_EQ(CommandOutput("unzip -p big.zip after.txt"), "after");
}

// All cases share one set, so their order matters: each result depends on the names taken before
// it. "cam (2).mp4" is already taken by the second case and becomes "cam (2) (2).mp4". "Cam.mp4"
// stays as it is because case counts, and the dot in "a.b/file" starts no extension because it
// precedes the slash.
TEST(ZipNames, UniqueName) {
  std::set<std::string> used;
  struct {
    std::string in, want;
  } cases[] = {
      {"cam.mp4", "cam.mp4"},
      {"cam.mp4", "cam (2).mp4"},
      {"cam.mp4", "cam (3).mp4"},
      {"cam", "cam"},
      {"cam", "cam (2)"},
      {"a.b/file", "a.b/file"},
      {"a.b/file", "a.b/file (2)"},
      {"x\\y.ts", "x\\y.ts"},
      {"x\\y.ts", "x\\y (2).ts"},
      {"Cam.mp4", "Cam.mp4"},
      {"cam (2).mp4", "cam (2) (2).mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueName(used, c.in), c.want) << c.in;
  }
}

TEST_F(ZipWriterTest, KnownEntryMustMatchItsHeader) {
  common::BytesWriter sink;
  ZipWriter zw(sink);
  ASSERT_TRUE(zw.BeginKnown("a", std::chrono::system_clock::now(), 0, 2));
  // Three bytes exceed the declared 2, so Write must refuse them, and End must then fail as well
  // because the entry does not match its header.
  EXPECT_FALSE(zw.Write(common::ByteView(reinterpret_cast<const uint8_t*>("abc"), 3)));
  EXPECT_FALSE(zw.End());
  EXPECT_FALSE(zipFile(zw, "missing", std::chrono::system_clock::now(), (dir_ / "missing").string()));
}

}  // namespace
}  // namespace velm::dashboard
