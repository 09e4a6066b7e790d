// Differential test: for every fixture giflib accepts, each image's descriptor, colour table and
// de-interlaced index stream equal what giflib's DGifSlurp reads.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/parser.h"
#include "support/fixtures.h"
#include "testing/decoded.h"

namespace gif {
namespace {

// Decodes each fixture twice, once with giflib and once with decode_internal, and compares the
// results image by image. The bytes reach giflib through a read callback over memory, and what it
// reads is copied into plain structs before its file handle is closed. A fixture that giflib
// rejects is skipped, so giflib decides which files count. Control fields are compared only where
// a single control extension precedes the image.
struct GiflibImage {
  ImageDescriptor im;
  ColorTable colors;
  std::vector<uint8_t> indices;
  GraphicsControlExtension gcd;
  int control_blocks = 0;  // giflib attaches every control extension before an image to it
};

// The cursor giflib reads through. It only borrows the bytes, so they must outlive the open file.
struct MemoryReader {
  const std::vector<uint8_t>* bytes;
  std::size_t pos = 0;
};

// Near the end of the input it hands over what is left and returns that shorter count, which is
// how giflib learns that the data ran out.
int read_memory(GifFileType* file, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(file->UserData);
  // pos never passes the size, because it grows only by the clamped count, so the subtraction
  // cannot wrap.
  const std::size_t k =
      std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes->size() - r->pos);
  std::memcpy(out, r->bytes->data() + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

// A null map, from a file with neither a local nor a global table, becomes an empty table.
ColorTable to_table(const ColorMapObject* map) {
  ColorTable t;
  if (map == nullptr) return t;
  for (int i = 0; i < map->ColorCount; ++i) {
    t.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  }
  return t;
}

// The images giflib reads, with rows put in display order, or nothing when it rejects the file.
std::optional<std::vector<GiflibImage>> giflib_decode(const std::vector<uint8_t>& bytes) {
  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* file = DGifOpen(&reader, read_memory, &error);
  if (file == nullptr) return std::nullopt;
  // Stays empty if the slurp fails, which differs from an engaged but empty list: a file giflib
  // accepts that has no images.
  std::optional<std::vector<GiflibImage>> images;
  if (DGifSlurp(file) == GIF_OK) {
    images.emplace();
    for (int i = 0; i < file->ImageCount; ++i) {
      const SavedImage& s = file->SavedImages[i];
      GiflibImage img;
      const GifImageDesc& d = s.ImageDesc;
      img.im = {static_cast<uint32_t>(d.Left),
                static_cast<uint32_t>(d.Top),
                static_cast<uint32_t>(d.Width),
                static_cast<uint32_t>(d.Height),
                d.Interlace != 0,
                false};
      // A local table replaces the global one for its image.
      img.colors = to_table(d.ColorMap != nullptr ? d.ColorMap : file->SColorMap);
      const auto w = static_cast<std::size_t>(d.Width);
      const auto h = static_cast<std::size_t>(d.Height);
      // Copied because closing the file frees RasterBits. The product is taken in size_t, as 65535
      // x 65535 would overflow an int.
      img.indices.assign(s.RasterBits, s.RasterBits + w * h);
      // DGifSlurp de-interlaces: RasterBits holds the rows in display order.
      for (int k = 0; k < s.ExtensionBlockCount; ++k) {
        img.control_blocks += s.ExtensionBlocks[k].Function == GRAPHICS_EXT_FUNC_CODE;
      }
      GraphicsControlBlock gcb;
      // Fails when the image has no control extension, and gcd then keeps its defaults.
      if (DGifSavedExtensionToGCB(file, i, &gcb) == GIF_OK) {
        // giflib marks no transparency with a negative index, so it is stored as a clear flag and
        // index 0 rather than cast to a huge unsigned value.
        img.gcd = {static_cast<uint32_t>(gcb.DisposalMode), gcb.UserInputFlag,
                   gcb.TransparentColor != NO_TRANSPARENT_COLOR,
                   static_cast<uint32_t>(gcb.DelayTime),
                   gcb.TransparentColor == NO_TRANSPARENT_COLOR
                       ? 0u
                       : static_cast<uint32_t>(gcb.TransparentColor)};
      }
      images->push_back(std::move(img));
    }
  }
  DGifCloseFile(file, &error);
  return images;
}

class AgainstGiflib : public ::testing::TestWithParam<std::string> {};

TEST_P(AgainstGiflib, ImagesEqual) {
  const auto bytes = test::read_fixture(GetParam());
  const auto reference = giflib_decode(bytes);
  const auto ours = decode_internal(bytes);
  if (!reference) {
    GTEST_SKIP() << "giflib rejects " << GetParam();
  }
  ASSERT_TRUE(ours) << ours.error().reason;
  // Frames opened by a control extension without an image have no counterpart in giflib.
  std::vector<const DecodedFrame*> images;
  for (const DecodedFrame& f : ours->frames) {
    if (f.hasImage) images.push_back(&f);
  }
  // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(images.size(), reference->size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const DecodedFrame& f = *images[i];
    const GiflibImage& g = (*reference)[i];
    SCOPED_TRACE("image " + std::to_string(i));
    EXPECT_EQ(f.im.left, g.im.left);
    EXPECT_EQ(f.im.top, g.im.top);
    EXPECT_EQ(f.im.width, g.im.width);
    EXPECT_EQ(f.im.height, g.im.height);
    EXPECT_EQ(f.im.interlaceFlag, g.im.interlaceFlag);
    EXPECT_EQ(f.colorTable, g.colors);
    // With several control extensions before one image, the two decoders need not pick the same
    // one, so only the unambiguous case is compared.
    if (g.control_blocks == 1) {
      EXPECT_EQ(f.gcd.disposalMethod, g.gcd.disposalMethod);
      EXPECT_EQ(f.gcd.delayTime, g.gcd.delayTime);
      EXPECT_EQ(f.gcd.transparentColorFlag, g.gcd.transparentColorFlag);
      // Without transparency the reference index is just the filler 0.
      if (g.gcd.transparentColorFlag) {
        EXPECT_EQ(f.gcd.transparentColorIndex, g.gcd.transparentColorIndex);
      }
    }
    // Stops on unequal sizes because std::equal below takes its length from our stream alone and
    // would read past a shorter reference.
    ASSERT_EQ(f.indexStream.size(), g.indices.size());
    EXPECT_TRUE(std::equal(f.indexStream.begin(), f.indexStream.end(), g.indices.begin()))
        << "index streams differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AgainstGiflib, ::testing::ValuesIn(test::fixture_names()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // huge-dimensions.gif becomes huge_dimensions_gif. Fixtures that differ
                           // only in punctuation would collide.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace gif
