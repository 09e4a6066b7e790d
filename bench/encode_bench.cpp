// The encoder against giflib's, from the same records: each file decoded once into plain records
// (index streams in memory, every frame coded again: no codes copied through), then written.
//   encode/NAME          gif::encode_gif on one thread
//   encode-threads/NAME  the same on up to 8 threads (frames coded in parallel)
//   giflib/NAME          giflib's encoder: EGifPutScreenDesc, EGifPutExtension, EGifPutImageDesc
//                        and EGifPutLine row by row, into memory
// Bytes per second count the index values written. With --sizes [FIXTURE_DIR] it prints the size
// table instead (ours, giflib, the original) for the bench inputs and the fixtures, and runs no
// benchmark.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encode.h"
#include "core/index_stream.h"
#include "files.h"
#include "inputs.h"
#include "testing/decoded.h"

namespace {

// A file's records as a script would give them: every index stream its own bytes.
struct Records {
  gif::DecodedGif decoded;
  gif::Gif gif;
  int64_t values = 0;
};

std::optional<Records> records_of(const std::vector<uint8_t>& bytes) {
  auto decoded = gif::decode_internal(bytes);
  if (!decoded) return std::nullopt;
  Records r;
  r.decoded = std::move(*decoded);
  r.gif.version = r.decoded.version;
  r.gif.lsd = r.decoded.lsd;
  r.gif.loopCount = r.decoded.loopCount;
  const auto share = [](const gif::ColorTable& t) -> gif::SharedColorTable {
    return t.empty() ? nullptr : std::make_shared<const gif::ColorTable>(t);
  };
  r.gif.globalTable = share(r.decoded.globalTable);
  for (const gif::DecodedFrame& f : r.decoded.frames) {
    gif::Frame frame{.gcd = f.gcd,
                     .im = f.im,
                     .colorTable = share(f.colorTable),
                     .pixels = {},
                     .hasImage = f.hasImage,
                     .extensions = {}};
    if (f.hasImage) {
      frame.pixels.source = gif::FramePixels::Source::Indices;
      frame.pixels.bytes = f.indexStream;
      r.values += static_cast<int64_t>(f.indexStream.size());
    }
    r.gif.frames.push_back(std::move(frame));
  }
  return r;
}

// ---- giflib's encoder ------------------------------------------------------------------------

int write_memory(GifFileType* file, const GifByteType* bytes, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(file->UserData);
  out->insert(out->end(), bytes, bytes + n);
  return n;
}

// giflib writes every image against a table of 2^bits entries and masks each index to its bits:
// records it can write unchanged give every image a table that holds all of its indices.
bool giflib_writes_unchanged(const gif::DecodedGif& d) {
  for (const gif::DecodedFrame& f : d.frames) {
    if (!f.hasImage) continue;
    if (f.colorTable.empty() || f.indexStream.empty()) return false;
    const uint8_t top = *std::max_element(f.indexStream.begin(), f.indexStream.end());
    if (top >= f.colorTable.size()) return false;
  }
  return true;
}

ColorMapObject* giflib_map(const gif::ColorTable& table) {
  std::vector<GifColorType> colors(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    colors[i] = {static_cast<GifByteType>(table[i].red), static_cast<GifByteType>(table[i].green),
                 static_cast<GifByteType>(table[i].blue)};
  }
  return GifMakeMapObject(static_cast<int>(table.size()), colors.data());
}

// The same blocks as gif::encode_gif writes, giflib coding the images; nothing on failure.
std::optional<std::vector<uint8_t>> giflib_encode(const gif::DecodedGif& d) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, write_memory, &error);
  if (file == nullptr) return std::nullopt;
  EGifSetGifVersion(file, true);
  bool ok = true;
  ColorMapObject* global = d.globalTable.empty() ? nullptr : giflib_map(d.globalTable);
  ok = EGifPutScreenDesc(file, static_cast<int>(d.lsd.width), static_cast<int>(d.lsd.height),
                         static_cast<int>(d.lsd.colorResolution + 1),
                         static_cast<int>(d.lsd.backgroundColorIndex), global) == GIF_OK;
  if (ok && d.loopCount) {
    const GifByteType loop[] = {1, static_cast<GifByteType>(*d.loopCount & 0xFF),
                                static_cast<GifByteType>(*d.loopCount >> 8)};
    ok = EGifPutExtensionLeader(file, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(file, 11, "NETSCAPE2.0") == GIF_OK &&
         EGifPutExtensionBlock(file, 3, loop) == GIF_OK && EGifPutExtensionTrailer(file) == GIF_OK;
  }
  std::vector<GifByteType> row;
  for (std::size_t i = 0; ok && i < d.frames.size(); ++i) {
    const gif::DecodedFrame& f = d.frames[i];
    const bool after_no_image = i > 0 && !d.frames[i - 1].hasImage;
    if (!(f.gcd == gif::GraphicsControlExtension{}) || !f.hasImage || after_no_image) {
      const GifByteType gce[] = {
          static_cast<GifByteType>(f.gcd.disposalMethod << 2 | (f.gcd.userInputFlag ? 2u : 0u) |
                                   (f.gcd.transparentColorFlag ? 1u : 0u)),
          static_cast<GifByteType>(f.gcd.delayTime & 0xFF),
          static_cast<GifByteType>(f.gcd.delayTime >> 8),
          static_cast<GifByteType>(f.gcd.transparentColorIndex)};
      ok = EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_OK;
    }
    if (!ok || !f.hasImage) continue;
    ColorMapObject* local = f.colorTable == d.globalTable ? nullptr : giflib_map(f.colorTable);
    ok = EGifPutImageDesc(file, static_cast<int>(f.im.left), static_cast<int>(f.im.top),
                          static_cast<int>(f.im.width), static_cast<int>(f.im.height),
                          f.im.interlaceFlag, local) == GIF_OK;
    GifFreeMapObject(local);
    const std::size_t w = f.im.width;
    const std::size_t h = f.im.height;
    row.resize(w);
    for (std::size_t r = 0; ok && r < h; ++r) {
      // giflib takes the rows in the order the file stores them.
      const std::size_t shown = f.im.interlaceFlag ? gif::interlaced_row(r, h) : r;
      std::memcpy(row.data(), f.indexStream.data() + shown * w, w);
      ok = EGifPutLine(file, row.data(), static_cast<int>(w)) == GIF_OK;
    }
  }
  GifFreeMapObject(global);
  if (EGifCloseFile(file, &error) != GIF_OK) ok = false;
  if (!ok) return std::nullopt;
  return out;
}

// ---- benchmarks ------------------------------------------------------------------------------

struct Input {
  std::string name;
  Records records;
};

void BM_Encode(benchmark::State& state, const Input* in, unsigned threads) {
  const gif::EncodeOptions options{.threads = threads, .copy_codes = false};
  for (auto _ : state) {
    auto file = gif::encode_gif(in->records.gif, options);
    if (!file) {
      state.SkipWithError(file.error().reason.c_str());
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * in->records.values);
}

void BM_GiflibEncode(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    auto file = giflib_encode(in->records.decoded);
    if (!file) {
      state.SkipWithError("giflib failed");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * in->records.values);
}

// ---- the size table --------------------------------------------------------------------------

void print_size(const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto r = records_of(bytes);
  if (!r) {
    std::printf("| %s | not accepted | | | %zu | |\n", name.c_str(), bytes.size());
    return;
  }
  const auto ours = gif::encode_gif(r->gif, {.copy_codes = false});
  const std::size_t our_size = ours ? ours->size : 0;
  // On threads a long single image is cut into parts, each starting with a fresh table.
  const auto threaded = gif::encode_gif(r->gif, {.threads = 8, .copy_codes = false});
  const std::size_t threaded_size = threaded ? threaded->size : 0;
  if (!giflib_writes_unchanged(r->decoded)) {
    std::printf("| %s | %zu | %zu | (not written unchanged) | %zu | |\n", name.c_str(), our_size,
                threaded_size, bytes.size());
    return;
  }
  const auto theirs = giflib_encode(r->decoded);
  if (!theirs) {
    std::printf("| %s | %zu | %zu | (giflib fails) | %zu | |\n", name.c_str(), our_size,
                threaded_size, bytes.size());
    return;
  }
  std::printf(
      "| %s | %zu | %zu | %zu | %zu | %.4f |\n", name.c_str(), our_size, threaded_size,
      theirs->size(), bytes.size(),
      static_cast<double>(std::max(our_size, threaded_size)) / static_cast<double>(theirs->size()));
}

int print_sizes(const char* fixture_dir) {
  std::printf(
      "| file | ours | ours, 8 threads | giflib | original | larger of ours / giflib |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  for (const auto& input : gif::bench::inputs()) {
    const auto path = gif::bench::data_dir() / (input.name + ".gif");
    print_size(input.name, gif::bench::read_file(path));
  }
  if (fixture_dir == nullptr) return 0;
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(fixture_dir)) {
    if (e.path().extension() == ".gif") names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  for (const auto& path : names) {
    // Its 4 GiB index stream is coded in seconds, but takes 4 GiB of memory as records.
    if (path.filename() == "huge-dimensions.gif") {
      std::printf("| %s | (left out: a 4 GiB index stream) | | | | |\n",
                  path.filename().string().c_str());
      continue;
    }
    print_size(path.filename().string(), gif::bench::read_file(path));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--sizes") {
    return print_sizes(argc >= 3 ? argv[2] : nullptr);
  }
  static std::vector<Input> inputs;
  for (const auto& input : gif::bench::inputs()) {
    const auto bytes = gif::bench::read_file(gif::bench::data_dir() / (input.name + ".gif"));
    auto r = records_of(bytes);
    if (!r) {
      std::fprintf(stderr, "%s: missing or unreadable; run gif_bench_gen\n", input.name.c_str());
      return 1;
    }
    inputs.push_back({input.name, std::move(*r)});
  }
  for (const Input& in : inputs) {
    benchmark::RegisterBenchmark(("encode/" + in.name).c_str(), BM_Encode, &in, 1u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("encode-threads/" + in.name).c_str(), BM_Encode, &in, 8u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("giflib/" + in.name).c_str(), BM_GiflibEncode, &in)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
