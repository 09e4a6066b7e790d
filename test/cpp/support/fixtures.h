/*
 * Finds test inputs under the compiled-in GIF_FIXTURE_DIR and loads them whole into memory.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace gif::test {

inline std::filesystem::path fixture_dir() { return GIF_FIXTURE_DIR; }

// A file that cannot be opened gives an empty vector, not an error, the same as an empty file.
inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> read_fixture(const std::string& name) {
  return read_file(fixture_dir() / name);
}

// Every .gif in the fixture folder, sorted by name.
inline std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().extension() == ".gif") names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so sorting keeps the list the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace gif::test
