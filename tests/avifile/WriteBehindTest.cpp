// A recording's file goes to the disk as it grows and leaves the page cache a window behind,
// with every byte as it was written and the head of the file, where headers are patched, cached.
#include "Process.h"
#include "avifile/FileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// How many of the pages of [from, to) of the file are in the page cache.
std::size_t CachedPages(const std::string& path, std::size_t from, std::size_t to) {
  avifile::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, to, PROT_READ, MAP_SHARED, fd.Get(), 0);
  EXPECT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident((to + page - 1) / page);
  EXPECT_EQ(::mincore(map, to, resident.data()), 0);
  ::munmap(map, to);
  std::size_t cached = 0;
  for (std::size_t k = from / page; k < resident.size(); ++k)
    cached += resident[k] & 1;
  return cached;
}

TEST(WriteBehind, WrittenDataLeavesTheCacheAWindowBehind) {
  qvrtest::TempDir dir;
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir.Path().c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "the page cache is where a tmpfs file lives";
  constexpr std::size_t kMiB = 1 << 20;
  const std::string path = dir / "long.avi";
  std::vector<std::uint8_t> piece(kMiB);
  {
    avifile::OutputFile out(path, avifile::OutputFile::Mode::Replace);
    out.WriteBehind();
    for (std::size_t k = 0; k < 40; ++k) {
      std::fill(piece.begin(), piece.end(), std::uint8_t(k * 7 + 1));
      out.Append({avifile::Bytes(piece)});
    }
    out.PatchAt(8, avifile::Bytes(piece.data(), 4));
    out.Close();
  }
  // Sent at 17 MiB and dropped at 33 MiB: the window [1, 17) MiB.
  EXPECT_EQ(CachedPages(path, 1 * kMiB, 17 * kMiB), 0u);
  EXPECT_GT(CachedPages(path, 0, 1 * kMiB), 0u);
  avifile::InputFile in(path);
  ASSERT_EQ(in.Size(), 40 * kMiB);
  for (std::size_t k = 0; k < 40; ++k) {
    in.ReadAt(k * kMiB, piece);
    EXPECT_EQ(std::count(piece.begin(), piece.end(), std::uint8_t(k * 7 + 1)),
              std::ptrdiff_t(kMiB) - (k == 0 ? 4 : 0))
        << "MiB " << k;
  }
}

} // namespace
