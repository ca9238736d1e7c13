#include "support/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/posix_fd.hpp"

namespace scheduler::support {

namespace {

FileReadError os_failure(const std::filesystem::path& path, int error) {
  const std::error_code ec(error, std::system_category());
  return {error == ENOENT ? FileReadError::Kind::Missing : FileReadError::Kind::Failed,
          fmt::format("cannot read {}: {} (os error {})", path.string(), ec.message(), error)};
}

FileReadError not_written(const std::filesystem::path& path, int error) {
  const std::error_code ec(error, std::system_category());
  return {FileReadError::Kind::NotWritten,
          fmt::format("cannot write {}: {} (os error {})", path.string(), ec.message(), error)};
}

FileReadError not_regular(const std::filesystem::path& path) {
  return {FileReadError::Kind::NotRegular, fmt::format("{} is not a regular file", path.string())};
}

FileReadError too_large(const std::filesystem::path& path, std::size_t limit) {
  return {FileReadError::Kind::TooLarge, fmt::format("{} is larger than {} bytes", path.string(), limit)};
}

// The regular file at `path`, opened for reading, and its size, at most `limit`.
std::expected<std::pair<common::posix::Fd, std::uintmax_t>, FileReadError> open_regular(
    const std::filesystem::path& path, std::size_t limit) {
  // Looked at before it is opened: opening a device may already act on it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(os_failure(path, errno));
  if (!S_ISREG(named.st_mode)) return std::unexpected(not_regular(path));

  // The entry may have been swapped since: the open neither waits for a
  // FIFO's writer nor follows a link, and the descriptor is looked at again.
  common::posix::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(not_regular(path));
    return std::unexpected(os_failure(path, errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_failure(path, errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular(path));
  if (static_cast<std::uintmax_t>(opened.st_size) > limit) return std::unexpected(too_large(path, limit));
  return std::pair<common::posix::Fd, std::uintmax_t>(std::move(fd), static_cast<std::uintmax_t>(opened.st_size));
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_regular(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const common::posix::Fd& fd = opened->first;

  // The file may grow while it is read: one byte past the limit tells.
  std::string text;
  text.resize(static_cast<std::size_t>(opened->second) + 1);
  std::size_t filled = 0;
  while (filled <= limit) {
    if (filled == text.size()) text.resize(std::min(limit + 1, 2 * text.size()));
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(path, errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected(too_large(path, limit));
  text.resize(filled);
  return text;
}

std::expected<std::uintmax_t, FileReadError> copy_regular_file(const std::filesystem::path& path,
                                                               const std::filesystem::path& to, std::size_t limit) {
  auto opened = open_regular(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const common::posix::Fd& from = opened->first;
  common::posix::Fd into(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (into.get() < 0) return std::unexpected(not_written(to, errno));
  auto failed = [&](FileReadError error) {
    ::unlink(to.c_str());
    return std::unexpected(std::move(error));
  };

  // Taken before reading: should the file change meanwhile, the copy looks
  // older than it is, which only makes git look at more files again.
  struct stat before {};
  if (::fstat(from.get(), &before) != 0) return failed(os_failure(path, errno));

  std::array<char, 65536> buffer;
  std::uintmax_t copied = 0;
  // The file may grow while it is read: one byte past the limit tells.
  while (copied <= limit) {
    const ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_failure(path, errno));
    }
    const auto size = static_cast<std::size_t>(n);
    copied += size;
    if (copied > limit) break;
    if (std::all_of(buffer.begin(), buffer.begin() + n, [](char c) { return c == 0; })) {
      if (::lseek(into.get(), n, SEEK_CUR) < 0) return failed(not_written(to, errno));
      continue;
    }
    for (std::size_t written = 0; written < size;) {
      const ssize_t w = ::write(into.get(), buffer.data() + written, size - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(not_written(to, errno));
      }
      written += static_cast<std::size_t>(w);
    }
  }
  if (copied > limit) return failed(too_large(path, limit));
  // A file that ends in a hole gets its length.
  if (::ftruncate(into.get(), static_cast<off_t>(copied)) != 0) return failed(not_written(to, errno));
  const std::array<timespec, 2> times = {before.st_atim, before.st_mtim};
  if (::futimens(into.get(), times.data()) != 0) return failed(not_written(to, errno));
  return copied;
}

}  // namespace scheduler::support
