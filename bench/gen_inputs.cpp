// Writes the four benchmark inputs to bench/data (or the folder given as the only argument).
// Deterministic: the same bytes on every run and every machine.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files.h"
#include "inputs.h"

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : gif::bench::data_dir();
  std::filesystem::create_directories(dir);
  for (const auto& input : gif::bench::inputs()) {
    const std::vector<uint8_t> bytes = gif::bench::write_gif(input.make());
    const std::filesystem::path path = dir / (input.name + ".gif");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%-40s %10zu bytes\n", path.c_str(), bytes.size());
  }
  return 0;
}
