// The main page's item pieces: the keyword mark on the shown text, the frames of both styles,
// and the icon a node gets once.
#include <QColor>

#include <gtest/gtest.h>

#include "app/ui/items/hvx_keyword_formatter.h"
#include "app/ui/items/hvx_node_item_layout.h"
#include "app/ui/kit/hv_x_view_kit.h"

namespace {

// Each case sets a keyword on a fresh formatter. The first run must cover the whole title with the
// given defaults. A second run, present only when the keyword is found, must mark the match in red
// at the same point size. Positions count in the shown title, not in its lower-cased copy.
TEST(KeywordFormatter, MarksTheFirstOccurrenceOnTheShownText) {
  struct Case {
    const char* what;
    QString title;
    std::optional<QString> keyword;
    int start;  // -1: no mark
    int length;
  } cases[] = {
      {"plain match", QStringLiteral("Mail Server"), QStringLiteral("server"), 5, 6},
      {"first of two", QStringLiteral("server Server"), QStringLiteral("server"), 0, 6},
      {"lower-casing lengthens the text before it", QStringLiteral("İstanbul Server"),
       QStringLiteral("server"), 9, 6},
      {"match at the end after two lengthening letters", QStringLiteral("İİx"), QStringLiteral("x"),
       2, 1},
      {"a keyword the title lacks", QStringLiteral("Mail Server"), QStringLiteral("web"), -1, 0},
      {"empty keyword", QStringLiteral("Mail Server"), QString(), -1, 0},
      {"no keyword", QStringLiteral("Mail Server"), std::nullopt, -1, 0},
      {"non-ASCII keyword", QStringLiteral("Ünternet Dienst"),
       HVXKeywordFormatter::lowercaseKeyword(QStringLiteral("ÜNTER")), 0, 5},
  };
  QTextCharFormat defaults;
  defaults.setFontPointSize(13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new formatter per case keeps one case's keyword from carrying over to the next.
    HVXKeywordFormatter formatter;
    formatter.setKeyword(c.keyword);
    const HVXAttributedText out = formatter.attributedStringForObjectValue(c.title, defaults);
    EXPECT_EQ(out.text, c.title);
    ASSERT_GE(out.formats.size(), 1);
    EXPECT_EQ(out.formats[0].start, 0);
    EXPECT_EQ(out.formats[0].length, c.title.size());
    EXPECT_EQ(out.formats[0].format.fontPointSize(), 13);
    // A keyword that is missing, empty or not in the title leaves only the base run.
    if (c.start < 0) {
      EXPECT_EQ(out.formats.size(), 1);
      continue;
    }
    ASSERT_EQ(out.formats.size(), 2);
    // In "İstanbul Server" the "İ" lower-cases to two UTF-16 units, so in the lower-cased copy
    // "server" starts at 10. The expected start is 9, its index in the shown title. Likewise in
    // "İİx" the "x" is at 4 lower-cased but at 2 shown.
    EXPECT_EQ(out.formats[1].start, c.start);
    EXPECT_EQ(out.formats[1].length, c.length);
    // The mark must end inside the shown text. A start taken from the longer lower-cased copy
    // could overrun it, as in the "İİx" case.
    EXPECT_LE(out.formats[1].start + out.formats[1].length, out.text.size());
    EXPECT_EQ(out.formats[1].format.foreground().color(), QColor(Qt::red));
    EXPECT_EQ(out.formats[1].format.fontPointSize(), 13);
  }
}

// The formatter handles strings only. A string maps to itself, any other value has no text, and
// parsing a string back stores it unchanged and reports success.
TEST(KeywordFormatter, TextsAreTheirOwnValues) {
  EXPECT_EQ(HVXKeywordFormatter::stringForObjectValue(QStringLiteral("a")), QStringLiteral("a"));
  EXPECT_EQ(HVXKeywordFormatter::stringForObjectValue(42), std::nullopt);
  QVariant value;
  QString error = QStringLiteral("x");
  EXPECT_TRUE(HVXKeywordFormatter::getObjectValueForString(&value, QStringLiteral("b"), &error));
  EXPECT_EQ(value.toString(), QStringLiteral("b"));
  HVXKeywordFormatter formatter;
  formatter.setKeyword(QStringLiteral("a"));
  // A non-string value gives an empty attributed text even with a keyword set.
  EXPECT_EQ(formatter.attributedStringForObjectValue(42, {}).text, QString());
}

// In grid style the 72-wide icon is centred, since (110 - 72) / 2 = 19, and the name spans the
// width less 2 on each side (106). In list style the row line lies at the item's bottom, 338 - 4 =
// 334 wide, with its height equal to the line width. With no line and no icon view, the name and
// url move 12 to the left with their right edge kept at 314. A bookmark row gives the name the
// full height from y 1 instead of one 17-high line.
TEST(NodeItemFrames, BothStylesInWidgetCoordinates) {
  struct Case {
    const char* what;
    QSizeF size;
    bool grid;
    double line;
    bool has_icon;
    bool bookmark;
    QRectF icon, name, button, url, row;
  } cases[] = {
      {"grid",
       {110, 118},
       true,
       1,
       true,
       false,
       {19, 5, 72, 72},
       {2, 80, 106, 36},
       {67, 5, 24, 24},
       {},
       {}},
      {"list, service",
       {338, 42},
       false,
       1,
       true,
       false,
       {12, 5.5, 32, 32},
       {60, 8, 254, 17},
       {306, 11.5, 20, 20},
       {76, 25, 238, 17},
       {2, 42, 334, 1}},
      {"list, bookmark",
       {338, 42},
       false,
       1,
       true,
       true,
       {12, 5.5, 32, 32},
       {60, 1, 254, 41},
       {306, 11.5, 20, 20},
       {76, 25, 238, 17},
       {2, 42, 334, 1}},
      {"list without icon view or line",
       {338, 42},
       false,
       0,
       false,
       false,
       {12, 6, 32, 32},
       {48, 9, 266, 17},
       {306, 12, 20, 20},
       {64, 26, 250, 17},
       {2, 43, 334, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HVXNodeItemFrames f =
        hvx_node_item_frames(c.size, c.grid, c.line, c.has_icon, c.bookmark);
    EXPECT_EQ(f.iconImage, c.icon);
    EXPECT_EQ(f.nameText, c.name);
    EXPECT_EQ(f.bookmarkButton, c.button);
    EXPECT_EQ(f.nameCentered, c.grid);
    EXPECT_EQ(f.urlVisible, !c.grid);
    EXPECT_EQ(f.rowLineVisible, !c.grid);
    // The url frame and row line are compared only in list style, since grid style hides both.
    if (!c.grid) {
      EXPECT_EQ(f.urlText, c.url);
      EXPECT_EQ(f.rowLine, c.row);
    }
  }
}

TEST(NodeItemIcons, EachTypeGetsItsIconAndANodeKeepsItsOwn) {
  struct Case {
    long type;
    HVXNodeIconKind kind;
  } cases[] = {{1, HVXNodeIconKind::kGroup},       {2, HVXNodeIconKind::kServiceType},
               {4, HVXNodeIconKind::kServiceType}, {5, HVXNodeIconKind::kBookmarkAdd},
               {6, HVXNodeIconKind::kGoBack},      {0, HVXNodeIconKind::kDefault},
               {3, HVXNodeIconKind::kDefault}};
  // Types 2 and 4 share the service-type icon, and types such as 0 and 3 get the default.
  for (const Case& c : cases) EXPECT_EQ(hvx_node_icon_kind(c.type), c.kind) << c.type;

  // ensure_icon fills an empty optional from its arguments and returns the stored image. Type 2
  // with service type 1 builds the view kit's service-type icon, and type 1 with member ids builds
  // the group icon.
  std::optional<QImage> service;
  const QImage& made = hvx_node_ensure_icon(service, 2, std::nullopt, 1);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(made, HVXViewKit::iconOfServiceType(1));
  std::optional<QImage> folder;
  hvx_node_ensure_icon(folder, 1, std::vector<long>{1, 2}, 0);
  EXPECT_EQ(*folder, HVXViewKit::iconOfGroup(std::vector<long>{1, 2}));

  QImage own(4, 4, QImage::Format_ARGB32);
  own.fill(Qt::green);
  std::optional<QImage> kept = own;
  // An optional that already holds an image is returned as it is, and the service-type arguments
  // are ignored.
  EXPECT_EQ(hvx_node_ensure_icon(kept, 2, std::nullopt, 1), own);
}

}  // namespace
