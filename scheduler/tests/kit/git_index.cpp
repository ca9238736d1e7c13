/*
 * Builds git index files directly and reads entries back through git. write_index sorts the
 * entries and writes the header and fixed-size records to the file. It then hashes that file with
 * sha1sum and appends the 20-byte digest as the trailer. index_entries parses `git ls-files -s`
 * output into the same IndexEntry shape, so the two can be compared or round-tripped. Both shell
 * out through sh(), so sha1sum and git must be installed.
 */
#include "kit/git_index.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kit/shell.hpp"

namespace lwtest {

void write_index(const std::filesystem::path& file, std::vector<IndexEntry> entries) {
  // Entries are ordered by plain byte comparison of names, which is the order in which git expects
  // to find them in the index.
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  std::string out = "DIRC";
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  // Turns each pair of hex digits into one byte, so 40 digits become 20 bytes. An odd trailing
  // digit is dropped.
  auto put_hex = [&](const std::string& hex) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  };
  put32(2);
  put32(static_cast<std::uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    // Every stat field is zero, so git cannot treat any entry as unchanged and has to compare it
    // with the file on disk.
    for (int field = 0; field < 6; ++field) put32(0);  // times, device, inode
    put32(e.mode);
    for (int field = 0; field < 3; ++field) put32(0);  // owner, group, size
    put_hex(e.object);
    // The low 12 bits of the flags hold the name length, capped at 0xfff. The stage bits and other
    // flags stay zero.
    const std::size_t flags = std::min<std::size_t>(e.name.size(), 0xfff);
    out.push_back(static_cast<char>(flags >> 8));
    out.push_back(static_cast<char>(flags & 0xff));
    out += e.name;
    // The fixed part of each entry is 62 bytes: ten 4-byte fields, a 20-byte hash and 2 flag
    // bytes. Padding brings the total to a multiple of 8 with at least one NUL. For a 1-byte name,
    // 63 bytes get 1 NUL; for a 2-byte name, 64 bytes get 8.
    out.append(8 - (62 + e.name.size()) % 8, '\0');
  }
  {
    // The body is closed before sha1sum reads it, so the digest covers every byte written.
    std::ofstream body(file, std::ios::binary);
    body << out;
  }
  out.clear();
  put_hex(sh(fmt::format("sha1sum '{}'", file.string())).substr(0, 40));
  std::ofstream trailer(file, std::ios::binary | std::ios::app);
  trailer << out;
}

std::vector<IndexEntry> index_entries(const std::filesystem::path& checkout) {
  std::vector<IndexEntry> entries;
  std::istringstream listed(sh(fmt::format("git -C '{}' ls-files -s", checkout.string())));
  for (std::string line; std::getline(listed, line);) {
    // A line reads "<mode> <object> <stage>\t<name>". The 6-character mode is parsed as octal, the
    // 40 characters from offset 7 are the hash, and the name is whatever follows the tab.
    entries.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(0, 6), nullptr, 8)), line.substr(7, 40),
                       line.substr(line.find('\t') + 1)});
  }
  return entries;
}

}  // namespace lwtest
