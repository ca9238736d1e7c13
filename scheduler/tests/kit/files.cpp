/*
 * Writes and reads whole files in binary mode, so test fixtures get back exactly the bytes they
 * put in.
 */
#include "kit/files.hpp"

#include <fstream>
#include <iterator>

namespace lwtest {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace lwtest
