// Replays files through a fuzz target without libFuzzer, so that any compiler can build it and
// the corpus runs as an ordinary test. Arguments are files or folders (read recursively).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Each argument is expanded into a sorted list of files, and each file's bytes go to the target in
// one call, all in this process. A target that traps ends the whole run, so reaching the final
// count means every call returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_under(const fs::path& root, std::error_code& error) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(root, error)) {
    files.push_back(root);
    return files;
  }
  // A root that is missing or is no folder sets the error here, which ends the loop.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    // Dot files are skipped only below a folder; one named directly as an argument is replayed.
    if (it->is_regular_file() && it->path().filename().string().front() != '.') {
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified, so sorting keeps runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    const auto files = inputs_under(argv[i], error);
    if (error) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
      // Printed before the call, so the last name shown is the input that trapped.
      std::fprintf(stderr, "%s\n", file.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  // Replaying nothing counts as failure, so an empty corpus cannot pass as a test.
  return replayed > 0 ? 0 : 1;
}
