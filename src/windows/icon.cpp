#include "windows/icon.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// stb's inflate grows its output buffer as long as the compressed data goes
// on, whatever the picture's header says, so a small hostile PNG could make
// it ask for gigabytes. No allocation of a picture within kMaxPictureSide
// needs more than this: the inflated rows of a 16-bit RGBA picture (a filter
// byte and 8 bytes a pixel), doubled once by stb for an interlaced one.
constexpr std::size_t kMaxDecodeAllocation =
    2 * static_cast<std::size_t>(dravon::tray::kMaxPictureSide) * (1 + dravon::tray::kMaxPictureSide * 8);

void* boundedMalloc(std::size_t size) {
  return size > kMaxDecodeAllocation ? nullptr : std::malloc(size);
}
void* boundedRealloc(void* p, std::size_t size) {
  return size > kMaxDecodeAllocation ? nullptr : std::realloc(p, size);
}

}  // namespace

// stb is compiled here and nowhere else, with its functions private to this
// file, so no other module (or a system libstb) can clash with it. Only the
// PNG decoder is built; STBI_MAX_DIMENSIONS makes stb refuse an oversized
// picture from its header, before it allocates anything for the pixels. A
// refused allocation is an ordinary decode failure for stb.
#define STBI_MALLOC(size) boundedMalloc(size)
#define STBI_REALLOC(p, size) boundedRealloc(p, size)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

static_assert(STBI_MAX_DIMENSIONS == dravon::tray::kMaxPictureSide);
static_assert(static_cast<long long>(dravon::tray::kMaxPictureSide) * dravon::tray::kMaxPictureSide * 4 <= INT_MAX,
              "pixel buffer sizes must fit the int that stb counts in");

namespace dravon::tray {

// Generated at build time from assets/dravon-icon.png (icon_png.cpp in the
// build folder).
extern const unsigned char kIconPNG[];
extern const std::size_t kIconPNGSize;

namespace {

// The ICO header (6 bytes) and its one directory entry (16 bytes).
constexpr std::size_t kIcoPrefixSize = 22;

bool wellFormed(const Image& image) {
  return image.width >= 1 && image.height >= 1 &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

bool withinPictureLimit(int width, int height) {
  return width >= 1 && height >= 1 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

// The Catmull-Rom cubic: a = -0.5, zero from distance 2 on.
double catmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The source pixels one output pixel along one axis is made of, and their
// weights (summing to 1).
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Output pixel i covers the source span [i, i+1) / scale; its centre is where
// the kernel sits. When shrinking, distances are measured in output pixels
// (the kernel widened by the shrink factor), so no source pixel falls between
// two output pixels' kernels. Source pixels outside the picture are left out
// and the rest renormalised, which keeps the border from fading.
std::vector<Taps> tapsAlong(int sourceLength, int targetLength) {
  const double scale = static_cast<double>(targetLength) / sourceLength;
  const double widen = scale < 1 ? 1 / scale : 1;
  const double support = 2 * widen;
  std::vector<Taps> all(targetLength);
  for (int i = 0; i < targetLength; ++i) {
    const double centre = (i + 0.5) / scale - 0.5;
    const int first = std::max(0, static_cast<int>(std::ceil(centre - support)));
    const int last = std::min(sourceLength - 1, static_cast<int>(std::floor(centre + support)));
    Taps& taps = all[i];
    taps.first = first;
    double sum = 0;
    for (int j = first; j <= last; ++j) {
      taps.weights.push_back(catmullRom((j - centre) / widen));
      sum += taps.weights.back();
    }
    if (std::abs(sum) < 1e-12) {
      // Cannot happen for this kernel (its weights near the centre are
      // positive), but a division by zero must not be the way to find out.
      taps.first = std::clamp(static_cast<int>(std::lround(centre)), 0, sourceLength - 1);
      taps.weights.assign(1, 1.0);
      continue;
    }
    for (double& w : taps.weights) w /= sum;
  }
  return all;
}

// Premultiplied RGBA in 0..1, as doubles, row-major.
using Plane = std::vector<double>;

Plane premultiply(const Image& image) {
  Plane out(image.rgba.size());
  for (std::size_t p = 0; p < image.rgba.size(); p += 4) {
    const double a = image.rgba[p + 3] / 255.0;
    for (int c = 0; c < 3; ++c) out[p + c] = image.rgba[p + c] / 255.0 * a;
    out[p + 3] = a;
  }
  return out;
}

// One pass of the separable filter: `count` lines of `length` pixels each,
// pixel k of line l at (l * lineStride + k * pixelStride) * 4 in both
// planes, filtered along the line.
void filterLines(const Plane& in, Plane& out, const std::vector<Taps>& taps, int count,
                 std::size_t inLineStride, std::size_t inPixelStride, std::size_t outLineStride,
                 std::size_t outPixelStride) {
  for (int line = 0; line < count; ++line) {
    for (std::size_t k = 0; k < taps.size(); ++k) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t w = 0; w < taps[k].weights.size(); ++w) {
        const std::size_t at = (line * inLineStride + (taps[k].first + w) * inPixelStride) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += in[at + c] * taps[k].weights[w];
      }
      const std::size_t at = (line * outLineStride + k * outPixelStride) * 4;
      for (int c = 0; c < 4; ++c) out[at + c] = acc[c];
    }
  }
}

std::uint8_t toByte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

// Back to straight RGBA8. The kernel's negative lobes can overshoot, so alpha
// is clamped to 0..1 and each premultiplied colour to 0..alpha.
Image unpremultiply(const Plane& plane, int width, int height) {
  Image out{width, height, std::vector<std::uint8_t>(plane.size())};
  for (std::size_t p = 0; p < plane.size(); p += 4) {
    const double a = std::clamp(plane[p + 3], 0.0, 1.0);
    const std::uint8_t alpha = toByte(a);
    if (alpha == 0) continue;  // fully transparent: no colour either
    for (int c = 0; c < 3; ++c) out.rgba[p + c] = toByte(std::clamp(plane[p + c], 0.0, a) / a);
    out.rgba[p + 3] = alpha;
  }
  return out;
}

void appendLE(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> wrapAsIco(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> ico;
  ico.reserve(kIcoPrefixSize + png.size());
  appendLE(ico, 0, 2);  // reserved
  appendLE(ico, 1, 2);  // type: icon
  appendLE(ico, 1, 2);  // one image
  ico.push_back(kIconSide);
  ico.push_back(kIconSide);
  ico.push_back(0);        // no palette
  ico.push_back(0);        // reserved
  appendLE(ico, 1, 2);     // colour planes
  appendLE(ico, 32, 2);    // bits per pixel
  appendLE(ico, static_cast<std::uint32_t>(png.size()), 4);
  appendLE(ico, kIcoPrefixSize, 4);  // the PNG follows the directory
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

void appendToVector(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::span<const std::uint8_t> embeddedIconPNG() {
  return {reinterpret_cast<const std::uint8_t*>(kIconPNG), kIconPNGSize};
}

std::vector<std::uint8_t> getIconBytes() { return iconFromPNG(embeddedIconPNG()); }

std::vector<std::uint8_t> iconFromPNG(std::span<const std::uint8_t> png) {
  const auto picture = decodePNG(png);
  if (!picture) return {};
  const auto icon = scaleCatmullRom(*picture, kIconSide, kIconSide);
  if (!icon) return {};
  const auto encoded = encodePNG(*icon);
  if (encoded.empty()) return {};
  return wrapAsIco(encoded);
}

std::optional<Image> decodePNG(std::span<const std::uint8_t> png) {
  if (png.empty() || png.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4),
      stbi_image_free);
  if (!pixels || !withinPictureLimit(width, height)) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  return Image{width, height, std::vector<std::uint8_t>(pixels.get(), pixels.get() + size)};
}

std::vector<std::uint8_t> encodePNG(const Image& image) {
  // stb counts the filtered rows (a filter byte and 4 bytes a pixel) in int.
  if (!wellFormed(image) ||
      (static_cast<std::size_t>(image.width) * 4 + 1) * image.height > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  std::vector<std::uint8_t> out;
  if (!stbi_write_png_to_func(appendToVector, &out, image.width, image.height, 4, image.rgba.data(),
                              image.width * 4)) {
    return {};
  }
  return out;
}

std::optional<Image> scaleCatmullRom(const Image& source, int width, int height) {
  if (!wellFormed(source) || !withinPictureLimit(width, height)) return std::nullopt;
  const Plane in = premultiply(source);
  const auto w = static_cast<std::size_t>(width);
  const auto sw = static_cast<std::size_t>(source.width);

  // Rows: source.height lines of source.width pixels become lines of width.
  Plane rows(w * source.height * 4);
  filterLines(in, rows, tapsAlong(source.width, width), source.height, sw, 1, w, 1);

  // Columns: width lines (one per column) of source.height pixels become
  // lines of height.
  Plane out(w * height * 4);
  filterLines(rows, out, tapsAlong(source.height, height), width, 1, w, 1, w);

  return unpremultiply(out, width, height);
}

}  // namespace dravon::tray
