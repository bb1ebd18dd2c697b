/*
 * Checks the UI kit's helpers: hex text scanning, colours built from numbers and hex texts, filled
 * images, QR code images and the clipboard setter. The QR round trip saves each image as a PNG and
 * decodes it with the external zbarimg program, so that test needs the program on the path. The
 * clipboard test calls the setter once before any application exists. It then creates a single
 * offscreen QGuiApplication that lives until the process ends.
 */
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/kits/ui/hv_ui_kit.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

// Scanning skips leading spaces and an optional 0x or 0X, and stops at the first non-hex
// character, so "12zz" gives 0x12. No digits at all gives 0, as for "zz", "" or "0x". Nine digits
// such as 123456789 do not fit in 32 bits, and the table expects 0xFFFFFFFF rather than a wrapped
// value.
TEST(UIKitTest, HexScanning) {
  struct Case {
    std::optional<std::string> in;
    uint32_t out;
  } cases[] = {{"ff", 0xFF},
               {"  0x1A2b", 0x1A2B},
               {"0X10", 0x10},
               {"12zz", 0x12},
               {"zz", 0},
               {"", 0},
               {std::nullopt, 0},
               {"0x", 0},
               {"123456789", 0xFFFFFFFFu},
               {"FFFFFFFF", 0xFFFFFFFFu}};
  for (const Case& c : cases) EXPECT_EQ(HVUIKit::hexToUnsigned(c.in), c.out) << c.in.value_or("-");
}

TEST(UIKitTest, ColoursFromNumbersAndTexts) {
  // The number is read as AA RR GG BB: alpha 0x80 = 128, red 0xFF, green 0x40 = 64, blue 0. Each F
  // accessor gives its channel over 255.
  const QColor argb = HVUIKit::colorWithARGB(0x80FF4000u);
  EXPECT_NEAR(argb.alphaF(), 128 / 255.0, 1e-6);
  EXPECT_NEAR(argb.redF(), 1.0, 1e-6);
  EXPECT_NEAR(argb.greenF(), 64 / 255.0, 1e-6);
  EXPECT_NEAR(argb.blueF(), 0.0, 1e-6);
  // Every value here has a zero top byte, yet each colour must come out opaque, so the top byte is
  // not taken as alpha. Only the low 24 bits must survive.
  for (uint32_t rgb : {0x000000u, 0x123456u, 0xFFFFFFu, 0x00ABCDEFu}) {
    EXPECT_EQ(HVUIKit::colorWithRGB(rgb).alphaF(), 1.0f);  // always opaque
    EXPECT_EQ(HVUIKit::colorWithRGB(rgb).rgb() & 0xFFFFFFu, rgb & 0xFFFFFFu);
  }
  // Six digits are accepted with or without '#'. Eight digits put alpha first, so #80336699 has
  // alpha 0x80. Three digits are each doubled, so #abc gives opaque AABBCC. Five digits, an empty
  // text or non-hex digits give an invalid colour.
  struct Case {
    const char* text;
    QRgb argb;
    bool valid;
  } cases[] = {{"#336699", 0xFF336699u, true},
               {"336699", 0xFF336699u, true},
               {"#80336699", 0x80336699u, true},
               {"#abc", 0xFFAABBCCu, true},
               {"#12345", 0, false},
               {"", 0, false},
               {"#zzzzzz", 0, false}};
  for (const Case& c : cases) {
    const QColor color = HVUIKit::colorWithHexString(c.text);
    EXPECT_EQ(color.isValid(), c.valid) << c.text;
    // Only the valid cases have an expected value in the table.
    if (c.valid) {
      EXPECT_EQ(color.rgba(), c.argb) << c.text;
    }
  }
  // Pixel (2, 1) is the bottom-right corner of a 3 by 2 image and must hold the opaque fill
  // colour.
  const QImage filled = HVUIKit::imageWithColorSize(HVUIKit::colorWithRGB(0x336699), 3, 2);
  EXPECT_EQ(filled.size(), QSize(3, 2));
  EXPECT_EQ(filled.pixel(2, 1), 0xFF336699u);
}

// Each text is encoded at two widths, saved to a temporary PNG whose name carries the pid so that
// concurrent runs do not share it, and decoded by zbarimg. With --raw only the payload is printed,
// -q drops the summary, and -Sbinary keeps the decoded bytes unconverted, so high bytes in the
// text must come back byte for byte.
TEST(UIKitTest, QrImagesReadBackByZbarimg) {
  HV_ASSERT_PROGRAMS("zbarimg");
  const fs::path png = fs::temp_directory_path() / ("hv_qr_" + std::to_string(getpid()) + ".png");
  const std::string texts[] = {"https://gw.example.test:8443/qrportal.php?id=42&t=\xE4\xB8\xAD",
                               std::string(300, 'x')};
  for (const std::string& text : texts) {
    // A scanner needs a few pixels per module: the codes are read at sizes a window shows.
    for (int width : {300, 601}) {
      const QImage image = HVUIKit::qrcodeImageWithStringImgWidth(text, width);
      ASSERT_FALSE(image.isNull());
      ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
      std::string out;
      EXPECT_EQ(hvtest::Run({"zbarimg", "--raw", "-q", "-Sbinary", png.string()}, &out), 0);
      EXPECT_EQ(out, text) << width;
    }
  }
  // A failing ASSERT returns from the test early, and the PNG is then left in the temporary
  // directory.
  fs::remove(png);
}

TEST(UIKitTest, QrImageSizes) {
  // Width 0 asks for the natural size, which must be square.
  const QImage natural = HVUIKit::qrcodeImageWithStringImgWidth("hello", 0);
  ASSERT_FALSE(natural.isNull());
  EXPECT_EQ(natural.width(), natural.height());
  // Asked smaller than its natural size: the natural size.
  EXPECT_EQ(HVUIKit::qrcodeImageWithStringImgWidth("hello", natural.width() - 5).size(),
            natural.size());
  // Larger: exactly that size, modules kept sharp (two colours only).
  const QImage big = HVUIKit::qrcodeImageWithStringImgWidth("hello", 333);
  EXPECT_EQ(big.size(), QSize(333, 333));
  // Every seventh pixel in both directions is sampled, with the alpha byte masked off. Any value
  // other than pure black or white would show smoothing between modules.
  for (int y = 0; y < big.height(); y += 7) {
    for (int x = 0; x < big.width(); x += 7) {
      const QRgb p = big.pixel(x, y) & 0xFFFFFFu;
      ASSERT_TRUE(p == 0 || p == 0xFFFFFFu) << x << "," << y;
    }
  }
  // Nothing to encode: a transparent square of the asked width.
  const QImage empty = HVUIKit::qrcodeImageWithDataWidth({}, 20);
  EXPECT_EQ(empty.size(), QSize(20, 20));
  EXPECT_EQ(qAlpha(empty.pixel(10, 10)), 0);
  // Called without an image, the reader returns an empty list.
  EXPECT_TRUE(HVUIKit::qrcodeStringsFromImage().empty());
}

// The offscreen platform needs no display. The statics make a second run of this test in the same
// process reuse the one application object, because Qt allows only one.
TEST(UIKitGui, PasteboardTakesTheText) {
  HVMiscKitUI::setPasteboardString("before the application");  // no application: nothing
  // The platform variable must be set before the application is constructed, since Qt chooses its
  // platform plugin then.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // argc and argv are static because the application keeps referring to them for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "hv_ui_test";
  static char* argv[] = {name, nullptr};
  // The application is never deleted, so it stays until the process exits.
  static auto* app = new QGuiApplication(argc, argv);
  (void)app;
  HVMiscKitUI::setPasteboardString("vpn.example.test");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "vpn.example.test");
}

}  // namespace
