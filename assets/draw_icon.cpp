// Draws the bridge's icon: a rounded square with an indigo gradient, a white
// lower-case "d" and a small wireless-signal mark at the upper right.
//   draw_icon OUTPUT.png        the 256 x 256 picture the tray shrinks
//                               (dravon-icon.png beside this file; the
//                               executable embeds it)
//   draw_icon --ico OUTPUT.ico  the Windows icon file of the executables'
//                               resources: 16, 24, 32, 48 and 256 pixels
// The Windows build compiles and runs this program for the .ico; the PNG is
// kept in the repository, and this program exists so that both can be
// changed and redrawn instead of being opaque files.
//
// Rebuild and rerun (from the repository root):
//   g++ -O2 -std=c++20 assets/draw_icon.cpp -o /tmp/draw_icon && /tmp/draw_icon assets/dravon-icon.png
//
// Every shape is a pure geometric test on a point of the 256-unit design;
// each pixel of an image of any side averages kSamples x kSamples points,
// which anti-aliases the edges, so every size is drawn from the shapes
// themselves rather than shrunk from a bigger picture. The PNGs are RGBA
// (8 bits, not interlaced, one IDAT) and the same input always gives the
// same bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace {

constexpr int kSide = 256;
constexpr int kSamples = 8;  // per axis and pixel

struct Colour {
  double r, g, b;
};

// The background runs from a medium indigo blue at the top to a dark indigo
// at the bottom.
constexpr Colour kTop{92, 107, 230};
constexpr Colour kBottom{34, 31, 110};

// Rounded square: the whole canvas, corners rounded with this radius.
constexpr double kCornerRadius = 56;

// The "d": a ring (the bowl) and a stem whose right edge lines up with the
// ring's outer edge; the stem's top is rounded, its foot sits on the
// baseline at the bottom of the ring.
constexpr double kBowlX = 110, kBowlY = 154;
constexpr double kBowlOuter = 50, kBowlInner = 25;
constexpr double kStemLeft = kBowlX + kBowlInner, kStemRight = kBowlX + kBowlOuter;
constexpr double kStemTop = 59.5, kStemFoot = kBowlY + kBowlOuter;

// The signal mark: a dot and three quarter arcs around it, opening towards
// the upper right, with round ends.
constexpr double kSignalX = 188, kSignalY = 70;
constexpr double kDotRadius = 9;
constexpr double kArcRadii[] = {22, 34, 46};
constexpr double kArcWidth = 8;

double distance(double x0, double y0, double x1, double y1) {
  return std::hypot(x1 - x0, y1 - y0);
}

bool inRoundedSquare(double x, double y) {
  const double cx = std::clamp(x, kCornerRadius, kSide - kCornerRadius);
  const double cy = std::clamp(y, kCornerRadius, kSide - kCornerRadius);
  return x >= 0 && x <= kSide && y >= 0 && y <= kSide && distance(x, y, cx, cy) <= kCornerRadius;
}

bool inLetterD(double x, double y) {
  const double d = distance(x, y, kBowlX, kBowlY);
  if (d >= kBowlInner && d <= kBowlOuter) return true;
  const double capRadius = (kStemRight - kStemLeft) / 2;
  const double capY = kStemTop + capRadius;
  if (x >= kStemLeft && x <= kStemRight && y >= capY && y <= kStemFoot) return true;
  return distance(x, y, kStemLeft + capRadius, capY) <= capRadius;
}

bool inSignalMark(double x, double y) {
  const double d = distance(x, y, kSignalX, kSignalY);
  if (d <= kDotRadius) return true;
  // Image y grows downwards: "up" is kSignalY - y.
  const bool withinQuarter = x >= kSignalX && y <= kSignalY;
  for (double r : kArcRadii) {
    const double toArc = withinQuarter
                             ? std::abs(d - r)
                             : std::min(distance(x, y, kSignalX + r, kSignalY),   // end pointing right
                                        distance(x, y, kSignalX, kSignalY - r));  // end pointing up
    if (toArc <= kArcWidth / 2) return true;
  }
  return false;
}

Colour background(double y) {
  const double t = std::clamp(y / kSide, 0.0, 1.0);
  return {kTop.r + (kBottom.r - kTop.r) * t, kTop.g + (kBottom.g - kTop.g) * t,
          kTop.b + (kBottom.b - kTop.b) * t};
}

std::uint8_t toByte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// One pixel of an image `side` pixels wide: the average of its sample
// points, with alpha the share of points inside the rounded square. Colours
// are averaged over the covered points only, so the edge keeps the square's
// colour instead of darkening.
void shadePixel(int side, int px, int py, std::uint8_t* out) {
  const double unit = static_cast<double>(kSide) / side;
  double r = 0, g = 0, b = 0;
  int covered = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = (px + (sx + 0.5) / kSamples) * unit;
      const double y = (py + (sy + 0.5) / kSamples) * unit;
      if (!inRoundedSquare(x, y)) continue;
      ++covered;
      const Colour c = inLetterD(x, y) || inSignalMark(x, y) ? Colour{255, 255, 255} : background(y);
      r += c.r;
      g += c.g;
      b += c.b;
    }
  }
  if (covered == 0) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  out[0] = toByte(r / covered);
  out[1] = toByte(g / covered);
  out[2] = toByte(b / covered);
  out[3] = toByte(255.0 * covered / (kSamples * kSamples));
}

// The picture at `side` x `side` pixels: RGBA, rows top to bottom.
std::vector<std::uint8_t> draw(int side) {
  std::vector<std::uint8_t> rgba(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) shadePixel(side, x, y, &rgba[(static_cast<size_t>(y) * side + x) * 4]);
  }
  return rgba;
}

void appendPNG(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> png(int side, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  if (!stbi_write_png_to_func(appendPNG, &out, side, side, 4, rgba.data(), side * 4)) out.clear();
  return out;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, unsigned v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One icon image as Windows has read it since its first 32-bit icons: a
// BITMAPINFOHEADER of twice the height, BGRA rows bottom to top, then the
// 1-bit AND mask (set where the picture is fully transparent), each mask
// row padded to 4 bytes. Every Windows version and every resource tool
// reads these; PNG entries are kept for the large size, where they are the
// rule.
std::vector<std::uint8_t> dib(int side, const std::vector<std::uint8_t>& rgba) {
  const unsigned maskRow = ((static_cast<unsigned>(side) + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  put32(out, 40);              // header size
  put32(out, side);            // width
  put32(out, 2 * side);        // height: colour rows and mask rows
  put16(out, 1);               // planes
  put16(out, 32);              // bits per pixel
  put32(out, 0);               // BI_RGB
  put32(out, side * side * 4 + maskRow * side);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (int y = side - 1; y >= 0; --y) {
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* p = &rgba[(static_cast<size_t>(y) * side + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  for (int y = side - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(maskRow, 0);
    for (int x = 0; x < side; ++x) {
      if (rgba[(static_cast<size_t>(y) * side + x) * 4 + 3] == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The sizes of the executables' icon: the small shell views, the taskbar
// and title bars at 100 to 200 % scaling, and Explorer's large views.
constexpr int kIconSizes[] = {16, 24, 32, 48, 256};

std::vector<std::uint8_t> ico() {
  std::vector<std::vector<std::uint8_t>> images;
  for (int side : kIconSizes) {
    const auto rgba = draw(side);
    images.push_back(side == 256 ? png(side, rgba) : dib(side, rgba));
    if (images.back().empty()) return {};
  }
  std::vector<std::uint8_t> out;
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int side = kIconSizes[i];
    out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));  // 0 means 256
    out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);     // planes
    put16(out, 32);    // bits per pixel
    put32(out, static_cast<unsigned>(images[i].size()));
    put32(out, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

bool writeFile(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool icoWanted = argc == 3 && std::strcmp(argv[1], "--ico") == 0;
  if (argc != 2 && !icoWanted) {
    std::fprintf(stderr, "usage: %s OUTPUT.png | --ico OUTPUT.ico\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  const std::vector<std::uint8_t> bytes = icoWanted ? ico() : png(kSide, draw(kSide));
  if (bytes.empty() || !writeFile(path, bytes)) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  return 0;
}
