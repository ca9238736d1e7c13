#include "support/regular_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

namespace scheduler::support {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadError::Kind;

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

struct Case {
  fs::path path;
  std::optional<std::string> content;
  Kind kind = Kind::Failed;
  std::string text;
};

// Files a hostile owner can put in place of a small one, and how each is read.
std::vector<Case> hostile_files(const fs::path& dir) {
  write_file(dir / "file", "gitdir: /x\n");
  write_file(dir / "empty", "");
  write_file(dir / "limit", std::string(16, 'a'));
  write_file(dir / "over", std::string(17, 'a'));
  EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir / "link-to-device");
  fs::create_directory(dir / "directory");
  return {
      {dir / "file", "gitdir: /x\n"},
      {dir / "empty", ""},
      {dir / "limit", std::string(16, 'a')},
      {dir / "over", std::nullopt, Kind::TooLarge, (dir / "over").string() + " is larger than 16 bytes"},
      {dir / "fifo", std::nullopt, Kind::NotRegular, (dir / "fifo").string() + " is not a regular file"},
      {dir / "link", std::nullopt, Kind::NotRegular, (dir / "link").string() + " is not a regular file"},
      {dir / "link-to-fifo", std::nullopt, Kind::NotRegular, (dir / "link-to-fifo").string() + " is not a regular file"},
      {dir / "link-to-device", std::nullopt, Kind::NotRegular,
       (dir / "link-to-device").string() + " is not a regular file"},
      {"/dev/null", std::nullopt, Kind::NotRegular, "/dev/null is not a regular file"},
      {dir / "directory", std::nullopt, Kind::NotRegular, (dir / "directory").string() + " is not a regular file"},
      {dir / "missing", std::nullopt, Kind::Missing,
       "cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
  };
}

// Only a regular file of bounded size is read; anything a hostile owner can
// put in its place (a FIFO without a writer, a device, a link, a directory)
// is refused at once, with a text that names it.
TEST(ReadRegularFile, ReadsOnlyABoundedRegularFile) {
  lwtest::TempDir temp;
  for (const Case& c : hostile_files(temp.path())) {
    SCOPED_TRACE(c.path.string());
    auto read = read_regular_file(c.path, 16);
    if (c.content) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read) << *read;
      EXPECT_EQ(read.error().kind, c.kind);
      EXPECT_EQ(read.error().text, c.text);
    }
  }
}

// A copy takes the same files as a read, and leaves nothing behind when it
// refuses one.
TEST(CopyRegularFile, CopiesOnlyABoundedRegularFile) {
  lwtest::TempDir temp;
  fs::create_directory(temp.path() / "copies");
  int n = 0;
  for (const Case& c : hostile_files(temp.path())) {
    SCOPED_TRACE(c.path.string());
    const fs::path to = temp.path() / "copies" / std::to_string(++n);
    auto copied = copy_regular_file(c.path, to, 16);
    if (c.content) {
      ASSERT_TRUE(copied) << copied.error().text;
      EXPECT_EQ(*copied, c.content->size());
      std::ifstream in(to, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.content);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().kind, c.kind);
      EXPECT_EQ(copied.error().text, c.text);
      EXPECT_FALSE(fs::exists(to));
    }
  }
  auto over_existing = copy_regular_file(temp.path() / "file", temp.path() / "copies" / "1", 16);
  ASSERT_FALSE(over_existing);
  EXPECT_EQ(over_existing.error().kind, Kind::NotWritten);
}

// A sparse file of 64 MiB is copied whole, its holes kept as holes.
TEST(CopyRegularFile, KeepsTheHolesOfASparseFile) {
  lwtest::TempDir temp;
  const fs::path from = temp.path() / "sparse";
  {
    std::ofstream out(from, std::ios::binary);
    out << "head";
    out.seekp((std::streamoff{64} << 20) - 4);
    out << "tail";
  }
  auto copied = copy_regular_file(from, temp.path() / "copy", std::size_t{64} << 20);
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(*copied, std::uintmax_t{64} << 20);
  struct stat st {};
  ASSERT_EQ(::stat((temp.path() / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, std::int64_t{64} << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
  std::ifstream in(temp.path() / "copy", std::ios::binary);
  std::string head(4, ' '), tail(4, ' ');
  in.read(head.data(), 4);
  in.seekg((std::streamoff{64} << 20) - 4);
  in.read(tail.data(), 4);
  EXPECT_EQ(head + tail, "headtail");
}

}  // namespace
}  // namespace scheduler::support
