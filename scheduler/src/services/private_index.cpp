#include "services/private_index.hpp"

#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "supervisor/process.hpp"
#include "support/regular_file.hpp"

namespace scheduler::worktree::private_index {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSharedPrefix = "sharedindex.";

ApiError copy_failed(const support::FileReadError& error) {
  const std::string text = fmt::format("cannot copy the index: {}", error.text);
  return error.kind == support::FileReadError::Kind::NotWritten ? ApiError::database(text) : ApiError::conflict(text);
}

// The shared part that git, reading the copy at `dir`/index, could not find
// there: git names the file it looked for when it gives up.
std::optional<std::string> missing_shared_part(std::string_view message, const fs::path& dir) {
  const std::string looked_for = (dir / kSharedPrefix).string();
  const std::size_t at = message.find(looked_for);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + looked_for.size();
  while (end < message.size() && std::isxdigit(static_cast<unsigned char>(message[end])) != 0) ++end;
  const std::size_t digits = end - at - looked_for.size();
  if (digits != 40 && digits != 64) return std::nullopt;  // a SHA-1 or SHA-256 id
  return std::string(kSharedPrefix) + std::string(message.substr(at + looked_for.size(), digits));
}

}  // namespace

Result<bool> copy_self_contained(const Place& place, const GitOptions& options) {
  const fs::path copy = place.private_dir / "index";
  // Streamed from the descriptor opened here: the session can make its index
  // any size, or anything but a file, at any moment.
  auto copied = support::copy_regular_file(place.session_git_dir / "index", copy, kIndexLimit);
  if (!copied) {
    if (copied.error().kind == support::FileReadError::Kind::Missing) return false;
    return fail(copy_failed(copied.error()));
  }

  // Git looks for a shared part first in the git directory, then beside the
  // index: here both are the server's, so git reads the copy with nothing of
  // the session's in reach, and writes it back whole. The repository's
  // objects and refs stay reachable through the common directory.
  const fs::path own = place.private_dir / "own-git";
  std::error_code ec;
  fs::create_directory(own, ec);
  if (ec) return fail(ApiError::database(fmt::format("cannot copy the index: {}", supervisor::os_error_text(ec))));
  {
    std::ofstream head(own / "HEAD", std::ios::binary);
    head << "ref: refs/heads/main\n";
    if (!head.flush()) return fail(ApiError::database("cannot copy the index: the private HEAD cannot be written"));
  }
  GitOptions reading = options;
  reading.environment.push_back("GIT_DIR=" + own.string());
  reading.environment.push_back("GIT_COMMON_DIR=" + place.private_dir.string());
  reading.environment.push_back("GIT_WORK_TREE=" + place.work_tree);
  reading.environment.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  reading.environment.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  reading.environment.push_back("GIT_INDEX_FILE=" + copy.string());

  std::optional<std::string> shared;
  while (true) {
    auto whole = run_git(place.work_tree, {"update-index", "--no-split-index"}, reading);
    if (whole) break;
    if (whole.error().kind() != ApiError::Kind::ValidationFailed || shared) return fail(std::move(whole).error());
    shared = missing_shared_part(whole.error().message(), place.private_dir);
    if (!shared) return fail(std::move(whole).error());
    // Taken once, with the same care as the index; git checks that it is the
    // part the index names.
    auto part = support::copy_regular_file(place.session_git_dir / *shared, place.private_dir / *shared, kIndexLimit);
    if (!part) return fail(copy_failed(part.error()));
  }
  if (shared) fs::remove(place.private_dir / *shared, ec);  // the copy no longer needs it
  return true;
}

namespace {

// The rule of git's verify_path on a platform whose file systems are neither
// NTFS nor HFS, with core.protectNTFS at its default (on) and
// core.protectHFS at its (off). `rest` runs from a component's start to the
// end of the name; past its end reads as NUL, as in git's C strings.
char at(std::string_view rest, std::size_t i) { return i < rest.size() ? rest[i] : '\0'; }

bool same_letter(char c, char lower) { return std::tolower(static_cast<unsigned char>(c)) == lower; }

// Only spaces and dots up to the end of the name or a ':' (an NTFS stream).
bool only_spaces_and_dots(std::string_view rest, std::size_t from) {
  for (std::size_t i = from;; ++i) {
    const char c = at(rest, i);
    if (c == '\0' || c == ':') return true;
    if (c != ' ' && c != '.') return false;
  }
}

// ".git" or "git~1" in any case, followed by dots and spaces, up to the
// component's end ('/' or '\'), the name's or a ':'.
bool is_ntfs_dotgit(std::string_view rest) {
  std::size_t i = 0;
  if (at(rest, 0) == '.') {
    if (!same_letter(at(rest, 1), 'g') || !same_letter(at(rest, 2), 'i') || !same_letter(at(rest, 3), 't')) {
      return false;
    }
    i = 4;
  } else if (same_letter(at(rest, 0), 'g')) {
    if (!same_letter(at(rest, 1), 'i') || !same_letter(at(rest, 2), 't') || at(rest, 3) != '~' ||
        at(rest, 4) != '1') {
      return false;
    }
    i = 5;
  } else {
    return false;
  }
  for (;; ++i) {
    const char c = at(rest, i);
    if (c == '\0' || c == '/' || c == '\\' || c == ':') return true;
    if (c != '.' && c != ' ') return false;
  }
}

// ".gitmodules" as NTFS may name it: in any case, followed by dots and
// spaces, or as a short name ("gitmod~1" to "~4", or "gi7eba~<n>").
bool is_ntfs_dotgitmodules(std::string_view rest) {
  constexpr std::string_view name = "gitmodules";
  constexpr std::string_view short_prefix = "gi7eba";
  auto same_text = [&](std::size_t from, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!same_letter(at(rest, from + i), text[i])) return false;
    }
    return true;
  };
  if (at(rest, 0) == '.' && same_text(1, name)) return only_spaces_and_dots(rest, name.size() + 1);
  if (same_text(0, name.substr(0, 6)) && at(rest, 6) == '~' && at(rest, 7) >= '1' && at(rest, 7) <= '4') {
    return only_spaces_and_dots(rest, 8);
  }
  bool saw_tilde = false;
  std::size_t i = 0;
  for (; i < 8; ++i) {
    const char c = at(rest, i);
    if (c == '\0') return false;
    if (saw_tilde) {
      if (c < '0' || c > '9') return false;
    } else if (c == '~') {
      ++i;
      if (at(rest, i) < '1' || at(rest, i) > '9') return false;
      saw_tilde = true;
    } else if (i >= 6 || (static_cast<unsigned char>(c) & 0x80) != 0 || !same_letter(c, short_prefix[i])) {
      return false;
    }
  }
  return only_spaces_and_dots(rest, i);
}

// After a leading '.': refused are ".", "..", ".git" (any case) as a whole
// component, and for a link ".gitmodules".
bool dotfile_allowed(std::string_view rest, bool symbolic_link) {
  const char first = at(rest, 0);
  if (first == '\0' || first == '/') return false;
  if (same_letter(first, 'g') && same_letter(at(rest, 1), 'i') && same_letter(at(rest, 2), 't')) {
    if (at(rest, 3) == '\0' || at(rest, 3) == '/') return false;
    if (symbolic_link) {
      constexpr std::string_view modules = "modules";
      std::size_t i = 0;
      while (i < modules.size() && same_letter(at(rest, 3 + i), modules[i])) ++i;
      if (i == modules.size() && (at(rest, 3 + i) == '\0' || at(rest, 3 + i) == '/')) return false;
    }
  } else if (first == '.') {
    if (at(rest, 1) == '\0' || at(rest, 1) == '/') return false;
  }
  return true;
}

bool looks_like_dotgit(std::string_view rest, bool symbolic_link) {
  return is_ntfs_dotgit(rest) || (symbolic_link && is_ntfs_dotgitmodules(rest));
}

}  // namespace

bool git_records_name(std::string_view name, bool symbolic_link) {
  std::size_t i = 0;  // the next character to read
  char c = 0;
  bool component_start = true;
  while (true) {
    if (component_start) {
      component_start = false;
      if (looks_like_dotgit(name.substr(std::min(i, name.size())), symbolic_link)) return false;
      c = at(name, i++);
      if ((c == '.' && !dotfile_allowed(name.substr(std::min(i, name.size())), symbolic_link)) || c == '/') {
        return false;
      }
      if (c == '\0') return false;  // an empty component, or an empty name
    } else if (c == '\\') {
      if (looks_like_dotgit(name.substr(std::min(i, name.size())), symbolic_link)) return false;
    }
    c = at(name, i++);
    if (c == '\0') return true;
    if (c == '/') component_start = true;
  }
}

}  // namespace scheduler::worktree::private_index
