#pragma once
// Colours, plain images and QR-code images for the user interface, and the pasteboard.

#include <QColor>
#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/kits/hv_data_kit.h"

class HVUIKit {
 public:
  // The text scanned as a hexadecimal unsigned 32-bit number (leading blanks and "0x"
  // allowed; a value too large gives 0xFFFFFFFF); 0 when nothing can be scanned.
  static uint32_t hexToUnsigned(const std::optional<std::string>& text);
  // 0xAARRGGBB; each component divided by 255.
  static QColor colorWithARGB(uint32_t argb);
  // 0xRRGGBB, opaque.
  static QColor colorWithRGB(uint32_t rgb);
  // "#RRGGBB", "#AARRGGBB" or "#RGB" (the '#' is optional); an invalid colour for other forms.
  static QColor colorWithHexString(const std::string& text);
  // width x height filled with the colour.
  static QImage imageWithColorSize(const QColor& color, int width, int height);
  // The QR code of the text's UTF-8 bytes (see qrcodeImageWithDataWidth).
  static QImage qrcodeImageWithStringImgWidth(const std::string& text, int width);
  // The QR code (error correction level M) one pixel per module with a four-module quiet
  // zone; scaled up to width x width without smoothing when width is larger. A transparent
  // width x width image when no code can be made.
  static QImage qrcodeImageWithDataWidth(const HVData& data, int width);
  // Reading codes from an image is not offered: always empty.
  static std::vector<std::string> qrcodeStringsFromImage() { return {}; }
};

class HVMiscKitUI {
 public:
  // Clears the clipboard and puts the text there; nothing without a running GUI application.
  static void setPasteboardString(const std::string& text);
};
