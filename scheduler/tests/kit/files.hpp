#pragma once

// Whole files read and written as bytes, for a test's own set-up and checks.

#include <filesystem>
#include <string>

namespace lwtest {

// Writes `content` as the whole file, replacing what was there.
void write_file(const std::filesystem::path& path, const std::string& content);

// The whole file; empty when it does not exist. A read that fails part way
// (a file of /proc whose process ended) throws std::ios_base::failure.
std::string read_file(const std::filesystem::path& path);

}  // namespace lwtest
