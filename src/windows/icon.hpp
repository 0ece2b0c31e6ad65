#pragma once
// The bridge's tray icon. The executable carries one large picture
// (assets/dravon-icon.png, 256 x 256); the tray wants a small Windows icon
// file, so the picture is shrunk to 32 x 32 and wrapped as an ICO whose one
// entry is a PNG. Every failure gives an empty result and no message: the
// tray then keeps its default icon.
//
// The codec pieces are public so that tests can feed them odd inputs; they
// hold no state and may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dravon::tray {

// Side of the icon in the ICO, in pixels.
inline constexpr int kIconSide = 32;
// Largest width or height of a picture that is decoded or scaled to;
// anything larger is refused (it bounds memory, and width * height * 4 fits
// an int).
inline constexpr int kMaxPictureSide = 4096;

// An RGBA image, 8 bits per channel, rows top to bottom, colours not
// premultiplied. rgba.size() == width * height * 4.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The PNG built into the executable (empty when the build had none).
std::span<const std::uint8_t> embeddedIconPNG();

// The ICO file (one 32 x 32 PNG entry) made from the built-in picture, or
// empty when none can be made. Made anew on every call; nothing is cached.
std::vector<std::uint8_t> getIconBytes();

// The same from any PNG: empty for empty input, bytes that do not decode, or
// a picture larger than kMaxPictureSide on either side.
std::vector<std::uint8_t> iconFromPNG(std::span<const std::uint8_t> png);

// Decodes a PNG of any colour type and depth into RGBA8; none on failure or
// when a side exceeds kMaxPictureSide.
std::optional<Image> decodePNG(std::span<const std::uint8_t> png);

// Encodes an RGBA8 image as PNG (colour type 6, 8 bits, one IDAT); empty on
// failure or when the image is not well-formed.
std::vector<std::uint8_t> encodePNG(const Image& image);

// Scales the whole image onto a width x height image with the Catmull-Rom
// cubic (a = -0.5, support 2): separable, rows first, then columns; when
// shrinking, the kernel is widened by the shrink factor so that every source
// pixel contributes; the weights of each output pixel sum to 1; colours are
// combined premultiplied by alpha, so the colour of transparent pixels never
// shows. None when the source is not well-formed or a target side is outside
// 1..kMaxPictureSide.
std::optional<Image> scaleCatmullRom(const Image& source, int width, int height);

}  // namespace dravon::tray
