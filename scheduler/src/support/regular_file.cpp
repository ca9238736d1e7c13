#include "support/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "common/posix_fd.hpp"

namespace scheduler::support {

namespace {

FileReadError os_failure(const std::filesystem::path& path, int error) {
  const std::error_code ec(error, std::system_category());
  return {error == ENOENT ? FileReadError::Kind::Missing : FileReadError::Kind::Failed,
          fmt::format("cannot read {}: {} (os error {})", path.string(), ec.message(), error)};
}

FileReadError not_regular(const std::filesystem::path& path) {
  return {FileReadError::Kind::NotRegular, fmt::format("{} is not a regular file", path.string())};
}

FileReadError too_large(const std::filesystem::path& path, std::size_t limit) {
  return {FileReadError::Kind::TooLarge, fmt::format("{} is larger than {} bytes", path.string(), limit)};
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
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

  // The file may grow while it is read: one byte past the limit tells.
  std::string text;
  text.resize(static_cast<std::size_t>(opened.st_size) + 1);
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

}  // namespace scheduler::support
