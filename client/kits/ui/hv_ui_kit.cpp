/*
 * Builds QColors from packed integers and hex texts, plain images, QR-code images made with
 * libqrencode, and sets the clipboard text. hexToUnsigned is the shared hex scanner, and
 * colorWithHexString uses it for each two-digit component. colorWithRGB and colorWithHexString
 * both end in colorWithARGB. A QR image goes from bytes to QRcode_encodeData, then to an image
 * with one pixel per module inside a white margin, and is enlarged only when the requested width
 * is larger.
 */
#include "client/kits/ui/hv_ui_kit.h"

#include "client/kits/hv_utf.h"

#include <qrencode.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>

#include <cctype>
#include <memory>

namespace {

// Casting to unsigned char keeps the value in 0..255 before the lookup.
int HexOf(char c) {
  return hv_hex_digit(static_cast<unsigned char>(c));
}

// Lets unique_ptr release the encoder's result with QRcode_free on every return path.
struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The margin, in modules, on each side of the code.
constexpr int kQuietZone = 4;

}  // namespace

uint32_t HVUIKit::hexToUnsigned(const std::optional<std::string>& text) {
  if (!text) return 0;
  size_t i = 0;
  while (i < text->size() && isspace(static_cast<unsigned char>((*text)[i]))) ++i;
  // "0x" is skipped only when a hex digit follows it. For "0x" or "0xg" the scan reads the '0',
  // stops at 'x' and gives 0.
  if (i + 1 < text->size() && (*text)[i] == '0' &&
      ((*text)[i + 1] == 'x' || (*text)[i + 1] == 'X') && i + 2 < text->size() &&
      HexOf((*text)[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t value = 0;
  for (; i < text->size() && HexOf((*text)[i]) >= 0; ++i) {
    value = value * 16 + static_cast<uint64_t>(HexOf((*text)[i]));
    // Holding the value at 2^32 keeps value * 16 + 15 inside uint64 however many digits follow.
    // For example, "1FFFFFFFF" gives 0xFFFFFFFF.
    if (value > 0xFFFFFFFFu) value = 0x100000000ull;  // saturate, keep scanning
  }
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

QColor HVUIKit::colorWithARGB(uint32_t argb) {
  QColor color;
  // The top byte is alpha. For example, 0x80FF0000 gives opaque-red components with alpha 128/255.
  color.setRgbF(((argb >> 16) & 0xFF) / 255.0f, ((argb >> 8) & 0xFF) / 255.0f,
                (argb & 0xFF) / 255.0f, ((argb >> 24) & 0xFF) / 255.0f);
  return color;
}

QColor HVUIKit::colorWithRGB(uint32_t rgb) {
  return colorWithARGB(0xFF000000u | (rgb & 0x00FFFFFFu));
}

QColor HVUIKit::colorWithHexString(const std::string& text) {
  std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
  // Any non-hex character, including a second '#', makes the colour invalid before the length is
  // looked at.
  for (char c : digits) {
    if (HexOf(c) < 0) return QColor();
  }
  uint32_t alpha = 255;
  if (digits.size() == 8) {
    alpha = hexToUnsigned(digits.substr(0, 2));
    digits = digits.substr(2);
  } else if (digits.size() == 3) {
    // Each short digit is doubled: "#F0A" becomes "FF00AA".
    digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  }
  // Lengths other than 3, 6 or 8, including the empty text, give a default (invalid) QColor.
  if (digits.size() != 6) return QColor();
  const uint32_t r = hexToUnsigned(digits.substr(0, 2));
  const uint32_t g = hexToUnsigned(digits.substr(2, 2));
  const uint32_t b = hexToUnsigned(digits.substr(4, 2));
  return colorWithARGB((alpha << 24) | (r << 16) | (g << 8) | b);
}

QImage HVUIKit::imageWithColorSize(const QColor& color, int width, int height) {
  // Negative sizes are clamped to zero.
  QImage image(width > 0 ? width : 0, height > 0 ? height : 0, QImage::Format_ARGB32);
  image.fill(color);
  return image;
}

QImage HVUIKit::qrcodeImageWithStringImgWidth(const std::string& text, int width) {
  return qrcodeImageWithDataWidth(HVData(text.begin(), text.end()), width);
}

QImage HVUIKit::qrcodeImageWithDataWidth(const HVData& data, int width) {
  std::unique_ptr<QRcode, QRcodeFree> code;
  // Empty data never reaches the encoder; code stays null, so the result is the transparent image.
  if (!data.empty()) {
    // Version 0 lets libqrencode choose the smallest version that fits. Case mode is not used, so
    // the bytes are encoded as given.
    code.reset(QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, QR_ECLEVEL_M));
  }
  if (!code) return imageWithColorSize(QColor(Qt::transparent), width, width);
  // Modules plus a quiet zone on both sides. For example, a 21-module code gives 29 x 29 pixels.
  const int natural = code->width + 2 * kQuietZone;
  QImage image(natural, natural, QImage::Format_ARGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each module byte says whether it is dark.
      if (code->data[y * code->width + x] & 1) {
        image.setPixel(x + kQuietZone, y + kQuietZone, qRgb(0, 0, 0));
      }
    }
  }
  // The code is never shrunk: a width at or below the natural size returns the natural-size image.
  if (width <= natural) return image;
  // Nearest-neighbour scaling keeps module edges sharp. A width that is not a multiple of the
  // natural size makes some modules one pixel wider than others.
  return image.scaled(width, width, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

void HVMiscKitUI::setPasteboardString(const std::string& text) {
  // QGuiApplication::clipboard needs an application object, so without one the call does nothing.
  if (QGuiApplication::instance() == nullptr) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}
