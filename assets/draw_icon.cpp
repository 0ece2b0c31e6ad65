// Draws the bridge's tray picture (dravon-icon.png beside this file): a
// rounded square with an indigo gradient, a white lower-case "d" and a small
// wireless-signal mark at the upper right. The executable embeds the PNG at
// build time; this program exists so that the picture can be changed and
// redrawn instead of being an opaque file.
//
// Rebuild and rerun (from the repository root):
//   g++ -O2 -std=c++20 assets/draw_icon.cpp -o /tmp/draw_icon && /tmp/draw_icon assets/dravon-icon.png
//
// Every shape is a pure geometric test on a point; each pixel averages
// kSamples x kSamples points, which anti-aliases the edges. The output is a
// 256 x 256 RGBA PNG (8 bits, not interlaced, one IDAT) and the same input
// always gives the same bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// One pixel: the average of its sample points, with alpha the share of
// points inside the rounded square. Colours are averaged over the covered
// points only, so the edge keeps the square's colour instead of darkening.
void shadePixel(int px, int py, std::uint8_t* out) {
  double r = 0, g = 0, b = 0;
  int covered = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = px + (sx + 0.5) / kSamples;
      const double y = py + (sy + 0.5) / kSamples;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> rgba(static_cast<size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) shadePixel(x, y, &rgba[(static_cast<size_t>(y) * kSide + x) * 4]);
  }
  if (!stbi_write_png(argv[1], kSide, kSide, 4, rgba.data(), kSide * 4)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
