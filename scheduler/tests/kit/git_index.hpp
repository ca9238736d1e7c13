#pragma once

// Index files written byte by byte: what a session can put into the git
// directory of its worktree, names that git itself refuses to record included.

#include <cstdint>
#include <filesystem>
#include <vector>
#include <string>

namespace lwtest {

struct IndexEntry {
  std::uint32_t mode;  // 0100644 for a file
  std::string object;  // hexadecimal SHA-1
  std::string name;
};

// Writes an index file (version 2) with these entries, sorted, and no file
// states, so git compares each entry with the file its name leads to.
void write_index(const std::filesystem::path& file, std::vector<IndexEntry> entries);

// The entries of the checkout's index as `git ls-files -s` lists them.
std::vector<IndexEntry> index_entries(const std::filesystem::path& checkout);

}  // namespace lwtest
