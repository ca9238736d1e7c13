#include "support/regular_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

// Only a regular file of bounded size is read; anything a hostile owner can
// put in its place (a FIFO without a writer, a device, a link, a directory)
// is refused at once, with a text that names it.
TEST(ReadRegularFile, ReadsOnlyABoundedRegularFile) {
  lwtest::TempDir temp;
  const fs::path dir = temp.path();
  write_file(dir / "file", "gitdir: /x\n");
  write_file(dir / "empty", "");
  write_file(dir / "limit", std::string(16, 'a'));
  write_file(dir / "over", std::string(17, 'a'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir / "link-to-device");
  fs::create_directory(dir / "directory");

  struct Case {
    fs::path path;
    std::optional<std::string> content;
    Kind kind = Kind::Failed;
    std::string text;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace scheduler::support
