/*
 * Checks the storage contract through the public interface, running the Storage cases once in
 * memory and once on disk with the same expectations. The fixture makes a fresh temporary folder
 * and a factory for each case, and the helpers write to parts and read parts or files back whole.
 * Where the two kinds differ, the case branches on Disk() and also looks at the real file. The
 * last case puts reader threads against a writer that adds parts and finalizes.
 */
#include "hlslib/storage/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/test_util.hpp"

namespace sundrel::storage {
namespace {

using common::testing::ErrorOf;
namespace fs = std::filesystem;

common::Bytes B(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// ASSERT_TRUE returns only from this helper, so the calling test goes on after a failed write.
void WriteAll(Part& p, std::string_view s) { ASSERT_TRUE(p.Writer().Write(common::AsBytes(s))); }

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure the
// caller compares against empty bytes.
common::Bytes ReadPart(Part& p) {
  auto r = p.Reader();
  EXPECT_TRUE(r) << ErrorOf(r);
  if (!r) return {};
  auto all = ReadAll(**r);
  EXPECT_TRUE(all) << ErrorOf(all);
  return all ? *all : common::Bytes{};
}

common::Bytes ReadFile(File& f) {
  auto r = f.Reader();
  EXPECT_TRUE(r) << ErrorOf(r);
  if (!r) return {};
  auto all = ReadAll(**r);
  EXPECT_TRUE(all) << ErrorOf(all);
  return all ? *all : common::Bytes{};
}

// A file that can't be opened gives an empty string, not an error.
std::string OnDisk(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case runs on memory storage and on disk storage.
class Storage : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velm-hls-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    factory_ = GetParam() ? NewFactoryDisk(dir_.string()) : NewFactoryRAM();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<File> New(std::string_view name = "seg.mp4") {
    auto f = factory_->NewFile(name);
    EXPECT_TRUE(f) << ErrorOf(f);
    return f ? *f : nullptr;
  }
  bool Disk() const { return GetParam(); }

  fs::path dir_;
  std::unique_ptr<Factory> factory_;
};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, Storage, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(Storage, EmptyFile) {
  auto f = New();
  // No part was ever added, so Finalize has no last part to work from and the size stays 0.
  f->Finalize();
  EXPECT_EQ(f->Size(), 0U);
  EXPECT_TRUE(ReadFile(*f).empty());
}

TEST_P(Storage, PartsReadBackInOrderWhateverTheReadSize) {
  auto f = New();
  WriteAll(*f->NewPart(), "abc");
  (void)f->NewPart();
  WriteAll(*f->NewPart(), "defg");
  EXPECT_EQ(ErrorOf(f->Reader()), "file has not been finalized yet");
  f->Finalize();
  EXPECT_EQ(f->Size(), 7U);
  // Size 1 splits every part, 4 crosses from the first part into the third ("abcd", then "efg"),
  // and 8 is more than the 7 bytes stored, so the first read comes back short.
  for (size_t size = 1; size <= 8; ++size) {
    auto r = f->Reader();
    ASSERT_TRUE(r);
    std::string got;
    std::vector<uint8_t> buf(size);
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(common::ErrEOF)) << ErrorOf(n);
        break;
      }
      got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, "abcdefg") << size;
  }
  if (Disk()) {
    EXPECT_EQ(OnDisk(dir_ / "seg.mp4"), "abcdefg");
  }
}

TEST_P(Storage, PatchAndGap) {
  auto f = New();
  auto first = f->NewPart();
  WriteAll(*first, "0123456789");
  ASSERT_EQ(*first->Writer().Seek(0, pelkora::mp4::SeekStart), 0);
  // Overwrites 4 of the 10 bytes; the tail must survive, since going back to patch doesn't shorten
  // the part.
  WriteAll(*first, "abcd");
  EXPECT_EQ(ReadPart(*first), B("abcd456789"));  // same length, patched

  auto second = f->NewPart();
  WriteAll(*second, "xy");
  // The position is 2 after "xy", so 3 further is 5. Writing "z" there leaves bytes 2 to 4 as
  // zeros and makes the part 6 long, which gives 10 + 6 = 16 for the file.
  ASSERT_EQ(*second->Writer().Seek(3, pelkora::mp4::SeekCurrent), 5);
  WriteAll(*second, "z");
  const common::Bytes want_second = {'x', 'y', 0, 0, 0, 'z'};
  EXPECT_EQ(ReadPart(*second), want_second);
  f->Finalize();

  // Each part reads exactly its own bytes, from the file on disk.
  EXPECT_EQ(ReadPart(*first), B("abcd456789"));
  // On disk this part starts at offset 10, so a wrong offset or length would show bytes of the
  // first part or cut this one short.
  EXPECT_EQ(ReadPart(*second), want_second);
  common::Bytes whole = B("abcd456789");
  whole.insert(whole.end(), want_second.begin(), want_second.end());
  EXPECT_EQ(ReadFile(*f), whole);
  EXPECT_EQ(f->Size(), 16U);
  if (Disk()) {
    EXPECT_EQ(OnDisk(dir_ / "seg.mp4"), std::string(whole.begin(), whole.end()));
    // The file side of the writer accepts this seek; the refusal comes from the sealed memory
    // buffer, which is asked second.
    EXPECT_EQ(ErrorOf(second->Writer().Seek(0, pelkora::mp4::SeekStart)), "part is complete");
  }
}

TEST_P(Storage, ReadersShareStoredBytes) {
  auto f = New();
  auto p = f->NewPart();
  WriteAll(*p, "shared");
  (void)f->NewPart();  // p is complete
  auto r1 = p->Reader();
  auto r2 = p->Reader();
  ASSERT_TRUE(r1 && r2);
  auto a = (*r1)->Next();
  auto b = (*r2)->Next();
  ASSERT_TRUE(a && b);
  // Holds on disk too, because a completed part stays in memory until its file is finalized.
  EXPECT_EQ(a->data(), b->data());  // one buffer, no copy per reader
  EXPECT_TRUE((*r1)->Next().error().Is(common::ErrEOF));
  // Memory only: finalizing a disk file drops the part buffers, and its readers then fill buffers
  // of their own.
  if (!Disk()) {
    f->Finalize();
    auto whole = f->Reader();
    ASSERT_TRUE(whole);
    EXPECT_EQ((*(*whole)->Next()).data(), a->data());
  }
}

TEST_P(Storage, Remove) {
  auto f = New("gone.ts");
  WriteAll(*f->NewPart(), "data");
  if (Disk()) {
    EXPECT_TRUE(fs::exists(dir_ / "gone.ts"));
  }
  f->Remove();  // never finalized
  // In memory storage no such file ever existed, so this check says something only for disk.
  EXPECT_FALSE(fs::exists(dir_ / "gone.ts"));

  auto g = New("kept.ts");
  auto p = g->NewPart();
  WriteAll(*p, "data");
  g->Finalize();
  auto r = g->Reader();  // opened before the removal
  ASSERT_TRUE(r);
  g->Remove();
  EXPECT_FALSE(fs::exists(dir_ / "kept.ts"));
  // The open reader outlives the removal: on disk an unlinked file stays readable through its open
  // descriptor, and in memory the reader holds its own share of the bytes.
  auto all = ReadAll(**r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, B("data"));
}

TEST(StorageDisk, MissingFolderAndTruncation) {
  auto missing = NewFactoryDisk("/tmp/velm-hls-no-such-folder/sub");
  EXPECT_EQ(ErrorOf(missing->NewFile("a.ts")), "open /tmp/velm-hls-no-such-folder/sub/a.ts: no such file or directory");

  char tmpl[] = "/tmp/velm-hls-storage-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The temporary stream closes at the end of this statement, so the old content is in the file
  // before NewFile truncates it.
  std::ofstream(dir / "a.ts") << "old content";
  // The trailing slash checks that the factory joins folder and name without depending on how the
  // folder was written.
  auto factory = NewFactoryDisk(dir.string() + "/");
  auto f = factory->NewFile("a.ts");
  ASSERT_TRUE(f) << ErrorOf(f);
  EXPECT_EQ(fs::file_size(dir / "a.ts"), 0U);  // truncated
  // The umask belongs to the whole process and would mask bits of the mode, so it is cleared for
  // this one creation and put back right after.
  const mode_t old_mask = ::umask(0);
  auto fresh = factory->NewFile("b.ts");
  ::umask(old_mask);
  ASSERT_TRUE(fresh) << ErrorOf(fresh);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.ts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666U);
  WriteAll(*(*f)->NewPart(), "x");
  // The disk writer seeks in the file side first, so both messages below come from there, before
  // the memory buffer is asked.
  EXPECT_EQ(ErrorOf((*f)->NewPart()->Writer().Seek(0, pelkora::mp4::SeekEnd)), "Seek: invalid whence");
  EXPECT_EQ(ErrorOf((*f)->NewPart()->Writer().Seek(-1, pelkora::mp4::SeekStart)), "Seek: invalid offset");
  fs::remove_all(dir);
}

// Readers of completed parts, on other threads, while the writing task adds
// parts and finalizes: every reader sees a part whole, from its buffer or
// from the file. Run under ThreadSanitizer by scripts/test.sh.
TEST_P(Storage, PartReadersRaceFinalize) {
  for (int round = 0; round < 20; ++round) {
    auto f = New("race" + std::to_string(round) + ".mp4");
    std::vector<std::shared_ptr<Part>> done;
    std::mutex mu;
    std::atomic<bool> finished{false};
    std::atomic<int> checked{0};
    // Part i is one repeated letter with a length of its own, such as 1200 times 'c' for i = 2, so
    // a cut part or bytes from a neighbour can't compare equal.
    const auto content = [](size_t i) { return std::string(1000 + i * 100, static_cast<char>('a' + i)); };

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        while (!finished.load()) {
          std::vector<std::shared_ptr<Part>> snapshot;
          {
            std::lock_guard lock(mu);
            // Only the list is copied under mu; the reading happens outside it, so the test's own
            // lock doesn't keep readers and Finalize apart.
            snapshot = done;
          }
          for (size_t i = 0; i < snapshot.size(); ++i) {
            auto r = snapshot[i]->Reader();
            ASSERT_TRUE(r) << ErrorOf(r);
            auto all = ReadAll(**r);
            ASSERT_TRUE(all) << ErrorOf(all);
            ASSERT_EQ(std::string(all->begin(), all->end()), content(i));
            checked.fetch_add(1);
          }
        }
      });
    }
    std::shared_ptr<Part> cur;
    for (size_t i = 0; i < 5; ++i) {
      auto next = f->NewPart();  // completes the previous part
      if (cur) {
        std::lock_guard lock(mu);
        // Published only after NewPart has sealed it; a reader that saw it earlier could find it
        // empty or half written. The last part waits for Finalize in the same way.
        done.push_back(cur);
      }
      cur = next;
      WriteAll(*cur, content(i));
    }
    f->Finalize();
    {
      std::lock_guard lock(mu);
      done.push_back(cur);
    }
    // Let the readers go over the finalized parts too.
    const int target = checked.load() + 20;
    while (checked.load() < target) std::this_thread::yield();
    finished = true;
    // The threads use this round's locals by reference, so they must be joined before the round
    // ends.
    for (auto& t : readers) t.join();
  }
}

}  // namespace
}  // namespace sundrel::storage
