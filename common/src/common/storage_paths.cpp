/*
 * Finds the projects root from two environment variables, each ignored unless it is valid UTF-8,
 * and builds execution and session paths below it. resolve_root also reports whether the /tmp
 * fallback was taken. Only that case makes ensure_projects_dir create ".loomwright" and then
 * "projects" and check each with ensure_private_dir, so the parent is vetted before anything is
 * made inside it.
 */
#include "common/storage_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace scheduler::common::paths {
namespace {

constexpr std::string_view kFallbackHome = "/tmp";
constexpr std::string_view kProjectsUnderHome = ".loomwright/projects";

// Decodes each sequence in turn. The lead byte fixes the length and the smallest code point that
// length may carry, so overlong forms are refused: C0 80 decodes to 0, below the minimum 0x80, and
// fails. Bad continuation bytes, code points above 0x10FFFF and UTF-16 surrogates are refused too.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the string is invalid, and no byte past the end is read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

struct Root {
  std::filesystem::path path;
  bool under_fallback_home;
};

Root resolve_root() {
  // The variable is used as given, with no "projects" suffix appended. Only the last branch is
  // marked as the fallback, which is what makes ensure_projects_dir check it.
  if (auto dir = utf8_env("LOOMWRIGHT_PROJECTS_DIR")) return {std::filesystem::path(*dir), false};
  if (auto home = utf8_env("HOME")) return {std::filesystem::path(*home) / kProjectsUnderHome, false};
  return {std::filesystem::path(kFallbackHome) / kProjectsUnderHome, true};
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted because an existing entry is still vetted below, whoever made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("create {} failed: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link planted in place of the directory is seen as a link
  // instead of being followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("inspect {} failed: {}", dir.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("refusing {}: it is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("refusing {}: it is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("refusing {}: it is owned by another user", dir.string()));
  }
  // Another user who may write here can plant what this user later trusts.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format("refusing {}: it is writable by other users (mode {:04o}); make it private "
                                       "with chmod go-w",
                                       dir.string(), st.st_mode & 07777));
  }
  return {};
}

std::filesystem::path projects_dir() { return resolve_root().path; }

std::filesystem::path execution_dir(std::string_view project_id, std::string_view execution_id) {
  return projects_dir() / project_id / "executions" / execution_id;
}

std::filesystem::path session_dir(std::string_view project_id, std::string_view execution_id,
                                  std::string_view session_id) {
  return execution_dir(project_id, execution_id) / "sessions" / session_id;
}

std::expected<std::filesystem::path, std::string> ensure_projects_dir() {
  Root root = resolve_root();
  // A root from either variable goes back unchecked. The fallback is rebuilt by
  // ensure_private_projects_dir, which yields the same /tmp/.loomwright/projects path once both
  // checks pass.
  if (!root.under_fallback_home) return std::move(root.path);
  return ensure_private_projects_dir(std::filesystem::path(kFallbackHome));
}

std::expected<std::filesystem::path, std::string> ensure_private_projects_dir(const std::filesystem::path& home) {
  const std::filesystem::path base = home / ".loomwright";
  const std::filesystem::path projects = base / "projects";
  // The base is checked before "projects" is created inside it, so a planted or writable base
  // stops the call before anything is made under it.
  if (auto ok = ensure_private_dir(base); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_private_dir(projects); !ok) return std::unexpected(std::move(ok.error()));
  return projects;
}

}  // namespace scheduler::common::paths
