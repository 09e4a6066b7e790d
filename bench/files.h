/*
 * Locates the benchmark inputs and loads a file whole into memory; a path that cannot be opened
 * yields an empty vector rather than an error.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace gif::bench {

// bench/data, or $GIF_BENCH_DATA when set.
inline std::filesystem::path data_dir() {
  if (const char* dir = std::getenv("GIF_BENCH_DATA")) return dir;
  return GIF_BENCH_DATA_DIR;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace gif::bench
