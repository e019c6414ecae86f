#pragma once
// Test support: a whole file, or its lines, read as bytes ("" or no lines
// when it cannot be read).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bastrel::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace bastrel::testing
