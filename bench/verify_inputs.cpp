// Checks every file in bench/data against what the generator meant to write: the bytes are the
// generator's (determinism), giflib's DGifSlurp reads exactly the source indices and tables
// (well-formed LZW), and gif::decode_internal + gif::render give exactly giflib's RGBA.
#include <cstdio>
#include <cstring>

#include "core/parser.h"
#include "core/render.h"
#include "files.h"
#include "giflib_ref.h"
#include "inputs.h"
#include "testing/decoded.h"

namespace {

// Prints failures only and hands ok back, so a caller can either return at once or fold the result
// into its own flag and go on.
bool check(bool ok, const std::string& name, const char* what) {
  if (!ok) std::printf("FAIL %s: %s\n", name.c_str(), what);
  return ok;
}

// Returns early only where the next steps would have nothing to work on: no file bytes, no giflib
// handle, no decoded result. Other mismatches clear ok, which also stops the loops that index by a
// count just checked.
bool verify(const gif::bench::NamedInput& input) {
  using namespace gif::bench;
  const std::string& name = input.name;
  const std::vector<uint8_t> file = read_file(data_dir() / (name + ".gif"));
  if (!check(!file.empty(), name, "missing: run gif_bench_gen first")) return false;
  const SourceGif source = input.make();
  bool ok = check(file == write_gif(source), name, "bytes differ from the generator's");

  GifFileType* g = giflib_slurp(file);
  if (!check(g != nullptr, name, "giflib refuses the file")) return false;
  ok &= check(g->ImageCount == static_cast<int>(source.images.size()), name, "image count");
  for (int i = 0; ok && i < g->ImageCount; ++i) {
    const SavedImage& s = g->SavedImages[i];
    const SourceImage& im = source.images[static_cast<std::size_t>(i)];
    ok &= check(s.ImageDesc.Width == im.width && s.ImageDesc.Height == im.height, name, "size");
    ok &= check((s.ImageDesc.Interlace != 0) == im.interlaced, name, "interlace flag");
    // DGifSlurp puts interlaced rows back in display order, the order of the source's indices, so
    // one comparison serves both kinds of image.
    ok &= check(std::memcmp(s.RasterBits, im.indices.data(), im.indices.size()) == 0, name,
                "giflib's indices differ from the source's");
    const ColorMapObject* map =
        s.ImageDesc.ColorMap != nullptr ? s.ImageDesc.ColorMap : g->SColorMap;
    const std::vector<uint8_t>& table = im.palette.empty() ? source.global_palette : im.palette;
    // A null or wrongly sized map clears ok here, and the loop below tests ok before it touches
    // map.
    ok &= check(map != nullptr && static_cast<std::size_t>(map->ColorCount) * 3 == table.size(),
                name, "colour table size");
    for (int k = 0; ok && k < map->ColorCount; ++k) {
      const auto e = static_cast<std::size_t>(k) * 3;
      ok &= check(map->Colors[k].Red == table[e] && map->Colors[k].Green == table[e + 1] &&
                      map->Colors[k].Blue == table[e + 2],
                  name, "colour table entry");
    }
    GraphicsControlBlock gcb;
    const bool has_gcb = DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK;
    // Only an image marked transparent must have a control block; gcb is read only once has_gcb
    // says it was filled in.
    ok &= check(!im.transparent || (has_gcb && gcb.TransparentColor == im.transparent_index), name,
                "transparent index");
  }
  int error = 0;
  // The maps and rasters used above belong to g, so it is closed only after the last of them has
  // been compared.
  DGifCloseFile(g, &error);

  const GiflibFrames reference = giflib_decode_rgba(file);
  const auto ours = gif::decode_internal(file);
  if (!check(ours.has_value(), name, "decode_internal fails")) return false;
  // Equal counts let the loop below use one index for both decoders' frames.
  ok &= check(ours->frames.size() == reference.rgba.size(), name, "frame count (ours)");
  for (std::size_t i = 0; ok && i < ours->frames.size(); ++i) {
    ok &= check(ours->frames[i].indexStream == gif::IndexStream(source.images[i].indices.begin(),
                                                                source.images[i].indices.end()),
                name, "our index stream differs from the source's");
    const auto rgba = gif::render(ours->frames[i]);
    // The order matters: the value must exist before its size is read, and the sizes must agree
    // before memcmp reads that many bytes from both blocks.
    ok &= check(rgba.has_value() && rgba->size == reference.sizes[i] &&
                    std::memcmp(rgba->data.get(), reference.rgba[i].get(), rgba->size) == 0,
                name, "our RGBA differs from giflib's");
  }
  std::printf("%s %s: %zu frame(s), %zu bytes\n", ok ? "ok  " : "FAIL", name.c_str(),
              source.images.size(), file.size());
  return ok;
}

}  // namespace

int main() {
  bool ok = true;
  // With &= verify runs for each input even after a failure, so one run reports them all; a single
  // failure makes the exit status 1.
  for (const auto& input : gif::bench::inputs()) ok &= verify(input);
  return ok ? 0 : 1;
}
