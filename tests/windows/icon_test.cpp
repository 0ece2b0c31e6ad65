// The tray icon: the ICO the tray loads, the built-in picture it is made
// from, inputs that must give no icon, and the resampler that shrinks it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows/icon.hpp"

// Named, not anonymous: test files are compiled several to a unit.
namespace icon_test {

using dravon::tray::decodePNG;
using dravon::tray::embeddedIconPNG;
using dravon::tray::encodePNG;
using dravon::tray::getIconBytes;
using dravon::tray::iconFromPNG;
using dravon::tray::Image;
using dravon::tray::scaleCatmullRom;
using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kIcoPrefix = 22;

std::uint32_t bigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::uint32_t littleEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
}

struct Chunk {
  std::string type;
  std::span<const std::uint8_t> data;
};

// The chunks of a PNG read straight from its bytes (independent of the
// decoder under test); none when the framing is broken.
std::optional<std::vector<Chunk>> pngChunks(std::span<const std::uint8_t> png) {
  if (png.size() < 8 || !std::equal(kPNGSignature.begin(), kPNGSignature.end(), png.begin())) return std::nullopt;
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) return std::nullopt;
    const std::size_t length = bigEndian32(png, at);
    if (png.size() - at - 12 < length) return std::nullopt;
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8), png.subspan(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

struct Header {
  std::uint32_t width, height;
  int depth, colourType, interlace;
};

std::optional<Header> pngHeader(std::span<const std::uint8_t> png) {
  const auto chunks = pngChunks(png);
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || (*chunks)[0].data.size() != 13) {
    return std::nullopt;
  }
  const auto d = (*chunks)[0].data;
  return Header{bigEndian32(d, 0), bigEndian32(d, 4), d[8], d[9], d[12]};
}

// Checks the fixed part of an ICO with one PNG entry and gives the PNG.
Bytes pngInsideIco(const Bytes& ico) {
  const Bytes fixed{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x20, 0x20, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00};
  EXPECT_GE(ico.size(), kIcoPrefix + kPNGSignature.size());
  if (ico.size() < kIcoPrefix + kPNGSignature.size()) return {};
  EXPECT_EQ(Bytes(ico.begin(), ico.begin() + 14), fixed);
  EXPECT_EQ(littleEndian32(ico, 14), ico.size() - kIcoPrefix) << "size of the image data";
  EXPECT_EQ(Bytes(ico.begin() + 18, ico.begin() + 22), (Bytes{0x16, 0x00, 0x00, 0x00})) << "offset of the image data";
  EXPECT_TRUE(std::equal(kPNGSignature.begin(), kPNGSignature.end(), ico.begin() + kIcoPrefix));
  return Bytes(ico.begin() + kIcoPrefix, ico.end());
}

// The PNG of an icon must be 32 x 32, 8-bit RGBA, and decode.
std::optional<Image> iconPicture(const Bytes& ico) {
  const Bytes png = pngInsideIco(ico);
  const auto header = pngHeader(png);
  EXPECT_TRUE(header.has_value());
  if (!header) return std::nullopt;
  EXPECT_EQ(header->width, 32u);
  EXPECT_EQ(header->height, 32u);
  EXPECT_EQ(header->depth, 8);
  EXPECT_EQ(header->colourType, 6) << "RGBA";
  auto picture = decodePNG(png);
  EXPECT_TRUE(picture.has_value());
  if (picture) {
    EXPECT_EQ(picture->width, 32);
    EXPECT_EQ(picture->height, 32);
    EXPECT_EQ(picture->rgba.size(), 32u * 32u * 4u);
  }
  return picture;
}

Image makeImage(int width, int height, const std::function<Pixel(int x, int y)>& colourAt) {
  Image image{width, height, Bytes(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Pixel p = colourAt(x, y);
      std::copy(p.begin(), p.end(), image.rgba.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
    }
  }
  return image;
}

Pixel pixelAt(const Image& image, int x, int y) {
  Pixel p;
  std::copy_n(image.rgba.begin() + (static_cast<std::size_t>(y) * image.width + x) * 4, 4, p.begin());
  return p;
}

std::string show(const Pixel& p) {
  return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]) + ")";
}

// --- The icon file --------------------------------------------------------

TEST(TrayIcon, IcoHeaderAndEntryBytes) {
  const Bytes ico = getIconBytes();
  ASSERT_FALSE(ico.empty());
  pngInsideIco(ico);
}

TEST(TrayIcon, IcoHoldsA32By32RgbaPNG) { EXPECT_TRUE(iconPicture(getIconBytes()).has_value()); }

// The icon is the whole picture shrunk: each icon pixel matches the average
// of the 8 x 8 source block it stands for (premultiplied, as the resampler
// sees it), up to the sharpening of the cubic kernel. A shifted, flipped or
// cropped picture, or swapped channels, fail this.
TEST(TrayIcon, IconIsTheShrunkPicture) {
  const auto source = decodePNG(embeddedIconPNG());
  ASSERT_TRUE(source.has_value());
  const auto icon = iconPicture(getIconBytes());
  ASSERT_TRUE(icon.has_value());
  const int block = source->width / icon->width;
  for (int y = 0; y < icon->height; ++y) {
    for (int x = 0; x < icon->width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (int sy = y * block; sy < (y + 1) * block; ++sy) {
        for (int sx = x * block; sx < (x + 1) * block; ++sx) {
          const Pixel p = pixelAt(*source, sx, sy);
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * p[3] / 255.0;
          sum[3] += p[3];
        }
      }
      const Pixel got = pixelAt(*icon, x, y);
      SCOPED_TRACE("icon pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + show(got));
      for (int c = 0; c < 4; ++c) {
        const double expected = sum[c] / (block * block);
        const double actual = c < 3 ? got[c] * got[3] / 255.0 : got[c];
        EXPECT_NEAR(actual, expected, 48) << "channel " << c;
      }
    }
  }
}

TEST(TrayIcon, BuiltInPicture) {
  const auto png = embeddedIconPNG();
  const auto chunks = pngChunks(png);
  ASSERT_TRUE(chunks.has_value());
  std::vector<std::string> types;
  for (const auto& chunk : *chunks) types.push_back(chunk.type);
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  const auto header = pngHeader(png);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 256u);
  EXPECT_EQ(header->height, 256u);
  EXPECT_EQ(header->depth, 8);
  EXPECT_EQ(header->colourType, 6);
  EXPECT_EQ(header->interlace, 0);

  const auto picture = decodePNG(png);
  ASSERT_TRUE(picture.has_value());
  const int last = picture->width - 1;
  for (const auto& [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
    SCOPED_TRACE("corner " + std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(pixelAt(*picture, x, y)[3], 0);
  }
  EXPECT_EQ(pixelAt(*picture, 128, 128)[3], 255);
  EXPECT_EQ(pixelAt(*picture, 128, 0)[3], 255) << "the square reaches the edges between the corners";
}

// --- Inputs that give no icon ---------------------------------------------

// A copy of `png` with the IHDR's width and height replaced (and its CRC
// left as it was: the decoder must refuse on the size, not on a checksum).
Bytes withSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return png;
}

Bytes encodedSolid(int width, int height, Pixel colour) {
  return encodePNG(makeImage(width, height, [&](int, int) { return colour; }));
}

TEST(TrayIcon, UnusableInputGivesNoIcon) {
  const auto embedded = embeddedIconPNG();
  const Bytes asset(embedded.begin(), embedded.end());
  ASSERT_GT(asset.size(), 100u);
  const auto cut = [&](std::size_t n) { return Bytes(asset.begin(), asset.begin() + n); };
  const std::string text = "this is not a picture";

  struct Case {
    std::string name;
    Bytes png;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", Bytes(text.begin(), text.end())},
      {"signature only", Bytes(kPNGSignature.begin(), kPNGSignature.end())},
      {"cut after the header chunk", cut(33)},
      {"cut inside the image data", cut(asset.size() / 2)},
      {"no end chunk", cut(asset.size() - 12)},
      {"zero width", withSize(asset, 0, 256)},
      {"header claims 100000 x 100000", withSize(asset, 100000, 100000)},
      {"complete PNG 4097 wide", encodedSolid(4097, 1, {1, 2, 3, 255})},
      {"complete PNG 4097 high", encodedSolid(1, 4097, {1, 2, 3, 255})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("complete")) {
      ASSERT_FALSE(c.png.empty()) << "the test's own PNG";
    }
    EXPECT_TRUE(iconFromPNG(c.png).empty());
    EXPECT_FALSE(decodePNG(c.png).has_value());
  }
}

// Pictures that are odd but valid still make a proper icon: the whole
// picture is scaled onto the whole icon, whatever its shape.
TEST(TrayIcon, OddPicturesStillMakeAnIcon) {
  struct Case {
    int width, height;
  };
  const Pixel colour{200, 40, 90, 255};
  for (const auto& c : std::vector<Case>{{1, 1}, {3, 100}, {4096, 1}, {33, 31}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto icon = iconPicture(iconFromPNG(encodedSolid(c.width, c.height, colour)));
    ASSERT_TRUE(icon.has_value());
    for (int y = 0; y < icon->height; ++y) {
      for (int x = 0; x < icon->width; ++x) ASSERT_EQ(pixelAt(*icon, x, y), colour) << x << "," << y;
    }
  }
}

// Damaged copies of the picture (cut short anywhere, bytes overwritten)
// either give no icon or a well-formed one; never a crash, which the
// sanitizer build would report.
TEST(TrayIcon, DamagedPicturesNeverCrash) {
  const auto embedded = embeddedIconPNG();
  const Bytes asset(embedded.begin(), embedded.end());
  std::vector<Bytes> damaged;
  for (std::size_t n = 0; n < asset.size(); n += 61) damaged.emplace_back(asset.begin(), asset.begin() + n);
  for (std::size_t at = 8; at < asset.size(); at += 127) {
    for (std::uint8_t pattern : {0x00, 0xFF, 0x5A}) {
      Bytes copy = asset;
      copy[at] = pattern;
      if (at + 1 < copy.size()) copy[at + 1] ^= 0x80;
      damaged.push_back(std::move(copy));
    }
  }
  int gaveIcon = 0;
  for (const auto& png : damaged) {
    const Bytes ico = iconFromPNG(png);
    if (ico.empty()) continue;
    ++gaveIcon;
    SCOPED_TRACE("damaged input of " + std::to_string(png.size()) + " bytes");
    ASSERT_TRUE(iconPicture(ico).has_value());
  }
  // Overwritten pixel data still decodes (PNG checksums are not verified):
  // the check above then really looked at icons.
  EXPECT_GT(gaveIcon, 0);
}

// --- The resampler --------------------------------------------------------

struct Scale {
  int fromWidth, fromHeight, toWidth, toHeight;
};

std::string show(const Scale& s) {
  return std::to_string(s.fromWidth) + "x" + std::to_string(s.fromHeight) + " -> " + std::to_string(s.toWidth) +
         "x" + std::to_string(s.toHeight);
}

const std::vector<Scale> kScales = {
    {256, 256, 32, 32},  // the icon's own shrink by 8
    {64, 64, 9, 9},      // a shrink by a fraction
    {7, 7, 32, 32},      // enlarging
    {5, 40, 20, 3},      // wider and lower at once
    {1, 1, 4, 4},
};

TEST(TrayIconResample, UniformColourStaysThatColour) {
  for (const Pixel colour : {Pixel{200, 100, 50, 255}, Pixel{10, 220, 30, 128}, Pixel{255, 255, 255, 1}}) {
    for (const auto& s : kScales) {
      SCOPED_TRACE(show(colour) + " " + show(s));
      const auto out = scaleCatmullRom(makeImage(s.fromWidth, s.fromHeight, [&](int, int) { return colour; }),
                                       s.toWidth, s.toHeight);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->width, s.toWidth);
      ASSERT_EQ(out->height, s.toHeight);
      for (int y = 0; y < out->height; ++y) {
        for (int x = 0; x < out->width; ++x) {
          const Pixel p = pixelAt(*out, x, y);
          for (int c = 0; c < 4; ++c) ASSERT_NEAR(p[c], colour[c], 1) << x << "," << y << " is " << show(p);
        }
      }
    }
  }
}

TEST(TrayIconResample, TransparentStaysTransparent) {
  // Transparent pixels of varying colour: their colour must not matter.
  const auto transparent = [](int x, int y) {
    return Pixel{static_cast<std::uint8_t>(x * 37), static_cast<std::uint8_t>(y * 11), 255, 0};
  };
  for (const auto& s : kScales) {
    SCOPED_TRACE(show(s));
    const auto out = scaleCatmullRom(makeImage(s.fromWidth, s.fromHeight, transparent), s.toWidth, s.toHeight);
    ASSERT_TRUE(out.has_value());
    for (std::size_t i = 0; i < out->rgba.size(); ++i) ASSERT_EQ(out->rgba[i], 0) << "byte " << i;
  }
}

// Left half transparent red, right half opaque blue. Blending straight
// colours would mix the invisible red into the edge (a purple or dark
// fringe); premultiplied, every visible pixel stays pure blue.
TEST(TrayIconResample, TransparentColourDoesNotBleed) {
  const auto halves = [](int width) {
    return [width](int x, int) { return x < width / 2 ? Pixel{255, 0, 0, 0} : Pixel{0, 0, 255, 255}; };
  };
  for (const auto& s : std::vector<Scale>{{16, 16, 32, 32}, {64, 64, 8, 8}, {20, 20, 13, 13}, {256, 256, 32, 32}}) {
    SCOPED_TRACE(show(s));
    const auto out = scaleCatmullRom(makeImage(s.fromWidth, s.fromHeight, halves(s.fromWidth)), s.toWidth, s.toHeight);
    ASSERT_TRUE(out.has_value());
    int partlyVisible = 0;
    for (int y = 0; y < out->height; ++y) {
      for (int x = 0; x < out->width; ++x) {
        const Pixel p = pixelAt(*out, x, y);
        if (p[3] == 0) continue;
        if (p[3] < 255) ++partlyVisible;
        ASSERT_LE(p[0], 1) << x << "," << y << " is " << show(p);
        ASSERT_LE(p[1], 1) << x << "," << y << " is " << show(p);
        ASSERT_GE(p[2], 254) << x << "," << y << " is " << show(p);
      }
    }
    EXPECT_GT(partlyVisible, 0) << "the edge must be soft, or this case tests nothing";
  }
}

// Shrinking by 8 must draw on all 64 source pixels of an output pixel, not
// on the few next to its centre: black and white cells then average to an
// even grey everywhere. With cells of 3 pixels a kernel that is not widened
// sees one, two or three cells depending on where it sits, and the result
// is blotchy.
TEST(TrayIconResample, ShrinkingUsesEverySourcePixel) {
  for (int cell : {1, 2, 3}) {
    SCOPED_TRACE("cells of " + std::to_string(cell) + " pixels");
    const auto board = makeImage(96, 96, [cell](int x, int y) {
      const std::uint8_t v = (x / cell + y / cell) % 2 ? 255 : 0;
      return Pixel{v, v, v, 255};
    });
    const auto out = scaleCatmullRom(board, 12, 12);
    ASSERT_TRUE(out.has_value());
    for (int y = 0; y < out->height; ++y) {
      for (int x = 0; x < out->width; ++x) {
        const Pixel p = pixelAt(*out, x, y);
        ASSERT_EQ(p[3], 255);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], 127.5, 12) << x << "," << y << " is " << show(p);
      }
    }
  }
}

TEST(TrayIconResample, RefusesMalformedArguments) {
  const Image good = makeImage(4, 4, [](int, int) { return Pixel{1, 2, 3, 4}; });
  Image shortPixels = good;
  shortPixels.rgba.pop_back();
  struct Case {
    std::string name;
    Image source;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"no pixels", Image{}, 4, 4},
      {"pixel data does not match the size", shortPixels, 4, 4},
      {"zero target width", good, 0, 4},
      {"negative target height", good, 4, -1},
      {"target wider than the limit", good, dravon::tray::kMaxPictureSide + 1, 1},
  };
  ASSERT_TRUE(scaleCatmullRom(good, 4, 4).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scaleCatmullRom(c.source, c.width, c.height).has_value());
  }
}

}  // namespace icon_test
