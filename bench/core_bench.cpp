// The C++ core against giflib on the four benchmark inputs, in one run:
//   parse/NAME   gif::decode_internal (header, tables, LZW, de-interlacing)
//   lzw/NAME     gif::test::decompress (the sub-blocks gathered, then gif::decode_lzw) on each
//                image's data, into buffers allocated once
//   split-found/NAME, split-guessed/NAME  the split decode's work on this thread: each image's
//                runs found code by code (gif::find_lzw_runs), or guessed from its first two
//                clears (gif::guess_lzw_runs, found after all where the guess fails), then decoded
//                one after another (gif::decode_lzw_run). Threads share out the decoding, never
//                the finding: the difference between the two is what the guess saves a frame.
//   lzw-whole/NAME, lzw-fed-65536/NAME, lzw-fed-255/NAME  each image's codes, gathered once
//                beforehand, decoded by gif::decode_lzw, or fed to gif::LzwFeed in pieces of
//                64 KiB or of a sub-block's payload (as composeStream feeds it)
//   render/NAME  gif::render of every frame of an already parsed file
//   whole/NAME   decode_internal + render of every frame
//   giflib/NAME  DGifSlurp from memory + each frame through a 256-entry RGBA table
// Bytes per second count the RGBA bytes of all frames (width x height x 4 summed) for every one
// of them, so the rates compare directly; a table of whole/giflib ratios closes the run. With
// --cold (first argument) large blocks are mapped afresh every time, as a host's new buffers are.
//   structure/NAME  gif::parse_structure alone: the blocks walked, nothing decoded; bytes per
//                second count the file's bytes. structure/many-frames is 200,000 frames of a
//                control block and a 1x1 image each, built in memory: the per-block cost.
//   subblocks/chunk:C/rows:R  decode_internal of a 1024-wide dithered image whose data lies in
//   sub-blocks of C bytes; with C = 1 and 1280 rows that is over a million sub-blocks. The
//   complexity fit over the sub-block count shows parse time stays linear.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lzw.h"
#include "core/lzw_fast.h"
#include "core/lzw_feed.h"
#include "core/lzw_runs.h"
#include "core/parser.h"
#include "core/render.h"
#include "core/sub_blocks.h"
#include "files.h"
#include "giflib_ref.h"
#include "inputs.h"
#include "support/lzw_reference.h"
#include "testing/decoded.h"

namespace {

using gif::bench::read_file;

struct ImageDataRef {
  std::size_t pos = 0;  // the first sub-block's count byte
  uint8_t min_code_size = 0;
  std::size_t pixels = 0;
};

// Finds each image's data by walking the blocks of a well-formed file.
std::vector<ImageDataRef> find_image_data(const std::vector<uint8_t>& b) {
  std::vector<ImageDataRef> refs;
  std::size_t p = 13;
  if (b[10] & 0x80) p += 3u * (2u << (b[10] & 7));
  const auto skip_sub_blocks = [&] {
    while (b[p] != 0) p += 1u + b[p];
    ++p;
  };
  while (p < b.size()) {
    const uint8_t introducer = b[p++];
    if (introducer == 0x3B) break;
    if (introducer == 0x21) {
      ++p;  // label
      skip_sub_blocks();
    } else if (introducer == 0x2C) {
      const std::size_t w = b[p + 4] | (b[p + 5] << 8);
      const std::size_t h = b[p + 6] | (b[p + 7] << 8);
      const uint8_t packed = b[p + 8];
      p += 9;
      if (packed & 0x80) p += 3u * (2u << (packed & 7));
      const uint8_t mcs = b[p++];
      refs.push_back({p, mcs, w * h});
      skip_sub_blocks();
    }
  }
  return refs;
}

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<ImageDataRef> images;
  int64_t rgba_bytes = 0;
};

void BM_Parse(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    auto gif = gif::decode_internal(in->bytes);
    benchmark::DoNotOptimize(gif);
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

void BM_Structure(benchmark::State& state, const std::vector<uint8_t>* bytes) {
  for (auto _ : state) {
    auto parsed = gif::parse_structure(*bytes);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes->size()));
}

// 200,000 frames: a graphic control extension and a 1x1 image of one sub-block each.
std::vector<uint8_t> many_frames_file() {
  std::vector<uint8_t> bytes = {'G',  'I', 'F', '8', '9', 'a', 1,   0,   1,  0,
                                0x80, 0,   0,   0,   0,   0,   255, 255, 255};
  for (int i = 0; i < 200000; ++i) {
    const uint8_t frame[] = {0x21, 0xF9, 4, 0, 1, 0, 0, 0, 0x2C, 0,    0, 0,
                             0,    1,    0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0};
    bytes.insert(bytes.end(), std::begin(frame), std::end(frame));
  }
  bytes.push_back(0x3B);
  return bytes;
}

void BM_Lzw(benchmark::State& state, const Input* in) {
  // Zeroed once: well-formed data writes every value, so later calls see the same contents.
  std::vector<gif::IndexStream> out;
  for (const auto& im : in->images) out.emplace_back(im.pixels + gif::kLzwSlack);
  for (auto _ : state) {
    for (std::size_t i = 0; i < in->images.size(); ++i) {
      const auto& im = in->images[i];
      auto r = gif::test::decompress(in->bytes, im.pos, im.min_code_size, im.pixels, out[i]);
      benchmark::DoNotOptimize(r);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

// Each image's codes gathered once, outside the timing: what lzw-whole/ and lzw-fed/ decode.
std::vector<std::vector<uint8_t>> gathered_codes(const Input& in) {
  std::vector<std::vector<uint8_t>> codes;
  for (const auto& im : in.images) {
    std::vector<uint8_t> bytes(in.bytes.size() - im.pos);
    bytes.resize(gif::gather_sub_blocks(in.bytes, im.pos, bytes));
    bytes.shrink_to_fit();
    codes.push_back(std::move(bytes));
  }
  return codes;
}

// decode_lzw over each image's gathered codes (piece 0), or gif::LzwFeed fed them in pieces of
// `piece` bytes, as a stream hands them over.
void BM_LzwFed(benchmark::State& state, const Input* in, std::size_t piece) {
  const auto codes = gathered_codes(*in);
  std::vector<gif::IndexStream> out;
  for (const auto& im : in->images) out.emplace_back(im.pixels + gif::kLzwSlack);
  auto feed = std::make_unique<gif::LzwFeed>();
  for (auto _ : state) {
    for (std::size_t i = 0; i < in->images.size(); ++i) {
      const auto& im = in->images[i];
      std::size_t produced = 0;
      if (piece == 0) {
        produced = gif::decode_lzw(codes[i], im.min_code_size, im.pixels, out[i]);
      } else {
        feed->start(im.min_code_size, im.pixels, out[i]);
        const std::span<const uint8_t> all(codes[i]);
        for (std::size_t at = 0; at < all.size(); at += piece) {
          if (!feed->feed(all.subspan(at, std::min(piece, all.size() - at)))) break;
        }
        produced = feed->finish();
      }
      benchmark::DoNotOptimize(produced);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

// Decodes an image's codes run by run in order into `out`, as far as each ends at its boundary;
// false when a run does not decode apart or was guessed wrong.
bool decode_runs(std::span<const uint8_t> codes, uint8_t min_code_size,
                 std::span<const gif::LzwRun> runs, std::span<uint8_t> out) {
  std::size_t at = 0;
  for (const gif::LzwRun& run : runs) {
    const gif::LzwRunDecoded d = gif::decode_lzw_run(codes, min_code_size, run, out.subspan(at));
    if (d.end == gif::LzwRunEnd::Bail || d.end == gif::LzwRunEnd::Overrun) return false;
    at += d.produced;
    if (d.end != gif::LzwRunEnd::Boundary || at == out.size()) break;
  }
  return true;
}

void BM_Split(benchmark::State& state, const Input* in, bool guess) {
  // The run length decode_split asks for.
  constexpr std::size_t kRunCodes = std::size_t{1} << 14;
  std::vector<std::vector<uint8_t>> codes;
  std::vector<std::vector<uint8_t>> out;
  for (const auto& im : in->images) {
    const auto chain = gif::scan_sub_blocks(in->bytes, im.pos);
    if (!chain) {
      state.SkipWithError("scan_sub_blocks failed");
      return;
    }
    codes.emplace_back(chain->payload);
    (void)gif::gather_sub_blocks(in->bytes, im.pos, codes.back());
    out.emplace_back(im.pixels);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const uint8_t m = in->images[i].min_code_size;
      bool done = false;
      if (guess) {
        const auto runs = gif::guess_lzw_runs(codes[i], m, kRunCodes);
        done = runs.size() > 1 && decode_runs(codes[i], m, runs, out[i]);
      }
      if (!done) {
        const auto runs = gif::find_lzw_runs(codes[i], m, kRunCodes);
        (void)decode_runs(codes[i], m, runs, out[i]);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

void BM_Render(benchmark::State& state, const Input* in) {
  const auto gif = gif::decode_internal(in->bytes);
  if (!gif) {
    state.SkipWithError("decode_internal failed");
    return;
  }
  for (auto _ : state) {
    for (const auto& frame : gif->frames) {
      auto block = gif::render(frame);
      benchmark::DoNotOptimize(block);
    }
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

void BM_Whole(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    auto gif = gif::decode_internal(in->bytes);
    if (!gif) {
      state.SkipWithError("decode_internal failed");
      return;
    }
    for (const auto& frame : gif->frames) {
      auto block = gif::render(frame);
      benchmark::DoNotOptimize(block);
    }
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

void BM_Giflib(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    auto frames = gif::bench::giflib_decode_rgba(in->bytes);
    if (!frames.ok) {
      state.SkipWithError("giflib refused the file");
      return;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * in->rgba_bytes);
}

// One image of 1024 x rows, its data cut into sub-blocks of `chunk` bytes.
const std::vector<uint8_t>& sub_block_input(std::size_t chunk, uint16_t rows) {
  static std::map<std::pair<std::size_t, uint16_t>, std::vector<uint8_t>> cache;
  auto& bytes = cache[{chunk, rows}];
  if (bytes.empty()) bytes = gif::bench::write_gif(gif::bench::dithered(1024, rows), chunk);
  return bytes;
}

void BM_SubBlocks(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const auto rows = static_cast<uint16_t>(state.range(1));
  const std::vector<uint8_t>& bytes = sub_block_input(chunk, rows);
  const auto images = find_image_data(bytes);
  std::size_t count = 0;
  for (std::size_t p = images[0].pos; bytes[p] != 0; p += 1u + bytes[p]) ++count;
  for (auto _ : state) {
    auto gif = gif::decode_internal(bytes);
    benchmark::DoNotOptimize(gif);
  }
  state.counters["sub_blocks"] = static_cast<double>(count);
  // Seconds per sub-block (shown with an SI prefix: 9.4n is 9.4 ns).
  state.counters["s_per_sub_block"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<int64_t>(count));
  state.SetBytesProcessed(state.iterations() * int64_t{1024} * rows * 4);
}

// The console output, then one table of MB/s (RGBA bytes / 1e6 / s; the median when repetitions
// were asked for) and the whole/giflib ratio per input.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      Entry& e = rates_[run.run_name.function_name];
      if (median || !e.median) e = {it->second.value / 1e6, median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, std::map<std::string, double>> table;  // input -> kind -> MB/s
    for (const auto& [name, e] : rates_) {
      const auto slash = name.find('/');
      if (slash == std::string::npos || name.starts_with("subblocks")) continue;
      table[name.substr(slash + 1)][name.substr(0, slash)] = e.mb_per_s;
    }
    if (table.empty()) return;
    std::printf("\nMB/s = RGBA bytes of all frames / 1e6 / s\n");
    std::printf("%-22s %9s %9s %9s %9s %9s %13s\n", "input", "parse", "lzw", "render", "whole",
                "giflib", "whole/giflib");
    const auto cell = [](const std::map<std::string, double>& row, const char* k) {
      const auto it = row.find(k);
      return it == row.end() ? 0.0 : it->second;
    };
    const auto text = [](double v, const char* format) {
      char buf[32];
      if (v <= 0) return std::string("-");
      std::snprintf(buf, sizeof buf, format, v);
      return std::string(buf);
    };
    for (const auto& [input, row] : table) {
      const double whole = cell(row, "whole"), ref = cell(row, "giflib");
      std::printf("%-22s %9s %9s %9s %9s %9s %13s\n", input.c_str(),
                  text(cell(row, "parse"), "%.0f").c_str(), text(cell(row, "lzw"), "%.0f").c_str(),
                  text(cell(row, "render"), "%.0f").c_str(), text(whole, "%.0f").c_str(),
                  text(ref, "%.0f").c_str(),
                  text(whole > 0 && ref > 0 ? whole / ref : 0, "%.2fx").c_str());
    }
  }

 private:
  struct Entry {
    double mb_per_s = 0;
    bool median = false;
  };
  std::map<std::string, Entry> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // --cold: every block of 64 KiB or more is mapped afresh and unmapped when freed, so each
  // iteration pays the page faults a host pays for new buffers. By default glibc raises its
  // mapping threshold after the first free and later iterations reuse warm heap memory.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--cold") continue;
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    std::printf("--cold: blocks of 64 KiB or more are mapped afresh for every allocation\n");
    break;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static std::vector<Input> inputs;
  for (const auto& named : gif::bench::inputs()) {
    std::vector<uint8_t> bytes = read_file(gif::bench::data_dir() / (named.name + ".gif"));
    if (bytes.empty()) {
      std::fprintf(stderr, "%s/%s.gif is missing: run gif_bench_gen first\n",
                   gif::bench::data_dir().c_str(), named.name.c_str());
      return 1;
    }
    Input in{named.name, std::move(bytes), {}, 0};
    in.images = find_image_data(in.bytes);
    for (const auto& im : in.images) in.rgba_bytes += static_cast<int64_t>(im.pixels * 4);
    inputs.push_back(std::move(in));
  }
  static const std::vector<uint8_t> many_frames = many_frames_file();
  benchmark::RegisterBenchmark("structure/many-frames", BM_Structure, &many_frames)
      ->Unit(benchmark::kMillisecond);
  for (const Input& in : inputs) {
    benchmark::RegisterBenchmark(("parse/" + in.name).c_str(), BM_Parse, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("structure/" + in.name).c_str(), BM_Structure, &in.bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("lzw/" + in.name).c_str(), BM_Lzw, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("lzw-whole/" + in.name).c_str(),
        [](benchmark::State& state, const Input* input) { BM_LzwFed(state, input, 0); }, &in)
        ->Unit(benchmark::kMillisecond);
    for (const std::size_t piece : {std::size_t{65536}, std::size_t{255}}) {
      benchmark::RegisterBenchmark(
          ("lzw-fed-" + std::to_string(piece) + "/" + in.name).c_str(),
          [piece](benchmark::State& state, const Input* input) { BM_LzwFed(state, input, piece); },
          &in)
          ->Unit(benchmark::kMillisecond);
    }
    for (const bool guess : {false, true}) {
      benchmark::RegisterBenchmark(
          ((guess ? "split-guessed/" : "split-found/") + in.name).c_str(),
          [guess](benchmark::State& state, const Input* input) { BM_Split(state, input, guess); },
          &in)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("render/" + in.name).c_str(), BM_Render, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("whole/" + in.name).c_str(), BM_Whole, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("giflib/" + in.name).c_str(), BM_Giflib, &in)
        ->Unit(benchmark::kMillisecond);
  }
  for (const int64_t chunk : {int64_t{1}, int64_t{255}}) {
    auto* b = benchmark::RegisterBenchmark("subblocks", BM_SubBlocks);
    b->ArgNames({"chunk", "rows"})->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
    for (const int64_t rows : {80, 160, 320, 640, 1280}) b->Args({chunk, rows});
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
