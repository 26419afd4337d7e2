/*
 * Checks the pictures of invoices and receipts on two levels. The DrawDoc and WrapText tests build
 * a page from a hand-made DocInput, with no store, and compare both the pixels and the list of
 * drawn texts that drawDoc fills in with positions and styles. The StoreDocs tests start from an
 * order and a real store file, so settings, products, photos and the receipts table take part as
 * well. Expected positions are absolute pixels that build on each other from the top down, so a
 * change to one gap in the layout moves the numbers in many tests.
 */
#include "shop/documents/receipt.h"

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/os/env.h"
#include "shop/store/db.h"
#include "shop/documents/images.h"
#include "formats/raster.h"
#include "shop/store/types.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// The base page the DrawDoc tests alter. Each line holds name, quantity, unit price and an
// optional thumbnail, and the total agrees with them: 2 x 150 + 1 x 150 = 450.
shop::DocInput TwoLines(bool invoice) {
  shop::DocInput in;
  in.Invoice = invoice;
  in.ShopName = "Green Leaf";
  in.Currency = "INR";
  in.OrderID = 1042;
  in.InvoiceNo = "INV-1042";
  in.Total = 450;
  in.Lines = {{"Coconut oil", 2, 150, std::nullopt}, {"Honey", 1, 150, std::nullopt}};
  return in;
}

// Gives the first text that matches exactly, or null when it was not drawn. The pointer leads into
// the vector, so it is dead once the vector is cleared or filled again. Many tests dereference the
// result at once, so there a missing text crashes the run instead of failing one check.
const shop::DrawnText* Find(const std::vector<shop::DrawnText>& ts, const std::string& text) {
  for (const auto& t : ts) {
    if (t.Text == text) return &t;
  }
  return nullptr;
}

// Baseline of every text, by text.
std::map<std::string, int> Baselines(const std::vector<shop::DrawnText>& ts) {
  std::map<std::string, int> m;
  // A text drawn more than once keeps only its last baseline. On the two-line page "150.00" is
  // drawn three times, so a position is worth checking only for texts that occur once.
  for (const auto& t : ts) m[t.Text] = t.Y;
  return m;
}

// Looks at the three colour bytes only; the fourth, alpha, is not compared.
bool White(const shop::Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] == 0xff && p[1] == 0xff && p[2] == 0xff;
}

// Counts pixels that are not pure white, so the faint edges of letters count too. The right and
// bottom limits are excluded: y from 0 to 30 covers rows 0 to 29.
int InkedPixels(const shop::Image& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) n += White(img, x, y) ? 0 : 1;
  return n;
}

// The vertical steps behind these numbers: heads at 176, rows 34 apart at 210 and 244, the total
// 54 below the last row at 298, the closing sentence 50 lower at 348, and 50 more to the bottom
// edge at 398.
TEST(DrawDoc, TwoLineInvoiceLayout) {
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::drawDoc(TwoLines(true), &ts);
  EXPECT_EQ(img.W, 760);
  EXPECT_EQ(img.H, 398);  // 34 * 2 + 330
  std::map<std::string, int> want = {
      {"Green Leaf", 60},
      {"INVOICE", 100},
      {"Order 1042", 100},
      {"To pay INR 450.00, order 1042 in the payment note", 126},
      {"INV-1042", 126},
      {"Item", 176},
      {"Qty", 176},
      {"Unit", 176},
      {"Amount", 176},
      {"Coconut oil", 210},
      {"300.00", 210},
      {"Honey", 244},
      {"Total to pay", 298},
      {"INR 450.00", 298},
      {"Pay with the QR or link in the next message. Receipt follows.", 348},
  };
  std::map<std::string, int> got = Baselines(ts);
  // Quantities and the repeated "150.00" are left out of the table, and the count of texts below
  // covers them.
  for (const auto& [text, y] : want) {
    ASSERT_TRUE(got.count(text)) << text;
    EXPECT_EQ(got[text], y) << text;
  }
  // 5 texts above the table, 4 column heads, 4 texts in each of 2 rows, 2 for the total and 1
  // closing sentence: 5 + 4 + 8 + 2 + 1 = 20.
  EXPECT_EQ(ts.size(), 20u);  // every text of the page, nothing twice
  // Styles and inks.
  EXPECT_EQ(Find(ts, "Green Leaf")->Style, "title");
  EXPECT_EQ(Find(ts, "INVOICE")->Style, "bold");
  EXPECT_TRUE(Find(ts, "INV-1042")->Muted);
  EXPECT_FALSE(Find(ts, "Honey")->Muted);
  EXPECT_EQ(Find(ts, "Honey")->X, 40);
}

TEST(DrawDoc, RightAlignedTextsEndAtTheirColumn) {
  std::vector<shop::DrawnText> ts;
  shop::drawDoc(TwoLines(true), &ts);
  // The test measures with its own faces, which must match the fonts and the size of 18 that the
  // page uses, or each expected X below is off.
  formats::Face reg = formats::face(formats::SansRegular(), 18).value();
  formats::Face bold = formats::face(formats::SansBold(), 18).value();
  struct Case {
    std::string text;
    int end;
    bool bold;
  } cases[] = {{"Order 1042", 720, false}, {"INV-1042", 720, false}, {"Qty", 470, true},
               {"Unit", 590, true},        {"Amount", 720, true},    {"INR 450.00", 720, true}};
  for (const Case& c : cases) {
    const shop::DrawnText* t = Find(ts, c.text);
    ASSERT_NE(t, nullptr) << c.text;
    // Right alignment means the start is the column's end less the measured width, so a wider text
    // starts further left while its end stays put.
    EXPECT_EQ(t->X, c.end - (c.bold ? bold : reg).MeasurePx(c.text)) << c.text;
  }
  // The quantity column: "2" and "1" end at 470.
  int qty_right = 0;
  // Only the first row's quantity is drawn as "2". If it is not found, qty_right stays 0 and the
  // check after the loop fails.
  for (const auto& t : ts) {
    if (t.Text == "2") qty_right = t.X + reg.MeasurePx("2");
  }
  EXPECT_EQ(qty_right, 470);
}

// The address line pushes everything below it down by 28 (INVOICE from 100 to 128), and one
// delivery line adds 24 more, so the heads move by 52, from 176 to 228. The page height grows by
// the delivery line's 24 only: 398 + 24 = 422.
TEST(DrawDoc, ShopAddressAndOneDeliveryLineMoveTheRows) {
  shop::DocInput in = TwoLines(true);
  in.Address = "12 Market Road, Pune";
  in.DeliverTo = "Flat 3, Rose Villa, Pune";
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::drawDoc(in, &ts);
  EXPECT_EQ(img.H, 422);
  std::map<std::string, int> got = Baselines(ts);
  EXPECT_EQ(got["12 Market Road, Pune"], 88);
  EXPECT_EQ(got["INVOICE"], 128);
  EXPECT_EQ(got["To pay INR 450.00, order 1042 in the payment note"], 154);
  EXPECT_EQ(got["Deliver to: Flat 3, Rose Villa, Pune"], 178);
  EXPECT_EQ(got["Item"], 228);
  EXPECT_EQ(got["Coconut oil"], 262);
  EXPECT_EQ(got["Honey"], 296);
  EXPECT_EQ(got["Total to pay"], 350);
  EXPECT_EQ(got["Pay with the QR or link in the next message. Receipt follows."], 400);
  EXPECT_TRUE(Find(ts, "12 Market Road, Pune")->Muted);
}

TEST(DrawDoc, RulesAreOnePixelOfMutedInkAcrossTheColumns) {
  shop::Image img = shop::drawDoc(TwoLines(true));
  for (int y : {146, 264}) {  // pay line + 20, last row + 20
    for (int x : {40, 300, 719}) {
      const uint8_t* p = img.At(x, y);
      EXPECT_EQ(p[0], 0x77) << x << "," << y;
      EXPECT_EQ(p[3], 0xff);
    }
    // The rule covers x from 40 to 719, so its neighbours at 39 and 720 must be white, and so must
    // the rows directly above and below it.
    EXPECT_TRUE(White(img, 39, y));
    EXPECT_TRUE(White(img, 720, y));
    EXPECT_TRUE(White(img, 300, y - 1));
    EXPECT_TRUE(White(img, 300, y + 1));
  }
}

TEST(DrawDoc, TextsPutInkAboveTheirBaseline) {
  shop::Image img = shop::drawDoc(TwoLines(true));
  EXPECT_GT(InkedPixels(img, 40, 35, 300, 61), 100);   // shop name, 30 px bold
  EXPECT_GT(InkedPixels(img, 40, 196, 200, 211), 30);   // first row name
  EXPECT_EQ(InkedPixels(img, 0, 0, 760, 30), 0);       // nothing above the title
  EXPECT_EQ(InkedPixels(img, 0, 0, 38, img.H), 0);     // left margin stays white
  // The darkest ink is the ink colour 0x22.
  int darkest = 255;
  // Smoothed letter edges give shades between ink and white, so the test takes the minimum over
  // the title's area: only fully covered pixels show the true ink colour.
  for (int y = 35; y < 61; y++)
    for (int x = 40; x < 300; x++) darkest = std::min<int>(darkest, img.At(x, y)[0]);
  EXPECT_EQ(darkest, 0x22);
}

// A single thumbnail changes the layout of the whole table: each row becomes 76 high instead of
// 34, and the names start at x 120 instead of 40, also in rows that have no picture.
TEST(DrawDoc, OnePhotoMakesEveryRowTallAndShowsOnlyItsPicture) {
  shop::DocInput in = TwoLines(true);
  in.Lines.push_back({"Ghee", 1, 0, std::nullopt});
  in.Lines[1].Thumb = shop::Image::Filled(64, 32, 0, 0, 255, 255);  // blue, wide
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::drawDoc(in, &ts);
  EXPECT_EQ(img.H, 76 * 3 + 330);
  // Heads at 176; rows at 252, 328, 404 with baselines 24 higher.
  EXPECT_EQ(Find(ts, "Coconut oil")->Y, 228);
  EXPECT_EQ(Find(ts, "Honey")->Y, 304);
  EXPECT_EQ(Find(ts, "Ghee")->Y, 380);
  for (const char* n : {"Coconut oil", "Honey", "Ghee"}) EXPECT_EQ(Find(ts, n)->X, 120) << n;
  // The picture: 64 wide from x 40, 32 high centred on 328 - 38 = 290.
  const uint8_t* p = img.At(40, 274);
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(img.At(103, 305)[0], 0);
  EXPECT_TRUE(White(img, 50, 273));
  EXPECT_TRUE(White(img, 50, 306));
  EXPECT_TRUE(White(img, 104, 290));
  // Rows without a photo keep their box white.
  EXPECT_EQ(InkedPixels(img, 40, 252 - 70, 104, 252 - 6), 0);
  // The 64-pixel box of a row is centred 38 above the row's position: for 404 the centre is 366,
  // so the box runs from 334 up to but not including 398.
  EXPECT_EQ(InkedPixels(img, 40, 404 - 70, 104, 404 - 6), 0);
  // The total follows the last row: 404 + 54.
  EXPECT_EQ(Find(ts, "Total to pay")->Y, 458);
}

// The odd width shows the rounding: (64 - 21) / 2 is 21 in whole numbers, so the picture covers x
// 61 to 81. Its full height of 64 covers y 182 to 245.
TEST(DrawDoc, SmallThumbnailIsCentredInItsBox) {
  shop::DocInput in = TwoLines(false);
  in.Lines.resize(1);
  in.Lines[0].Thumb = shop::Image::Filled(21, 64, 255, 0, 0, 255);  // tall
  shop::Image img = shop::drawDoc(in);
  // Row at 176 + 76 = 252; left = 40 + (64-21)/2 = 61, top = 252 - 38 - 32 = 182.
  EXPECT_EQ(img.At(61, 182)[1], 0);
  EXPECT_EQ(img.At(81, 245)[1], 0);
  EXPECT_TRUE(White(img, 60, 200));
  EXPECT_TRUE(White(img, 82, 200));
  EXPECT_TRUE(White(img, 70, 181));
  EXPECT_TRUE(White(img, 70, 246));
}

// Without photos a name may take 34 bytes; a longer one is cut to 33 and gets a full stop. With
// photos the limit is 26 bytes, so 25 and the stop remain.
TEST(DrawDoc, LongNamesAreCutAtTheirBytes) {
  std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  ASSERT_EQ(name40.size(), 40u);
  shop::DocInput in = TwoLines(true);
  in.Lines[0].Name = name40;
  in.Lines[1].Name = std::string(34, 'x');  // at the limit: kept whole
  std::vector<shop::DrawnText> ts;
  shop::drawDoc(in, &ts);
  EXPECT_NE(Find(ts, name40.substr(0, 33) + "."), nullptr);
  EXPECT_NE(Find(ts, std::string(34, 'x')), nullptr);

  // The thumbnail is on the second line only, yet the first line's name gets the shorter limit
  // too.
  in.Lines[1].Thumb = shop::Image::Filled(8, 8, 0, 0, 0, 255);
  // Emptied so that names from the page before cannot satisfy the searches below.
  ts.clear();
  shop::drawDoc(in, &ts);
  EXPECT_NE(Find(ts, name40.substr(0, 25) + "."), nullptr);
  EXPECT_NE(Find(ts, std::string(25, 'x') + "."), nullptr);
}

// A long name is cut at the last whole character that fits the byte limit,
// so an accented or Indian-script name never ends in half a letter.
TEST(DrawDoc, LongNamesAreCutAtWholeCharacters) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string e = "\xc3\xa9";             // é, 2 bytes
  const std::string ha = "\xe0\xa4\xb9";        // ह, 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 😀, 4 bytes
  // How the cuts come about: in "accents" the start takes 4 bytes, which leaves 29 of the 33,
  // enough for 14 two-byte letters, so 32 bytes are kept. In "emoji with photos" 2 bytes are used
  // and 23 of the 25 are left, enough for 5 four-byte characters. Seventeen two-byte letters make
  // exactly 34 bytes and need no cut.
  struct Case {
    const char* what;
    std::string name;
    bool photos;        // rows with thumbnails: the 25-byte cut
    std::string want;   // the name as drawn
  } cases[] = {
      {"accents", "T" + e + " " + times(e, 20), false, "T" + e + " " + times(e, 14) + "."},
      {"Devanagari", "a" + times(ha, 12), false, "a" + times(ha, 10) + "."},
      {"emoji with photos", "ab" + times(smile, 7), true, "ab" + times(smile, 5) + "."},
      {"accents with photos", times(e, 14), true, times(e, 12) + "."},
      {"at the limit stays whole", times(e, 17), false, times(e, 17)},
      {"invalid bytes count one each", std::string(40, '\xff'), false, std::string(33, '\xff') + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shop::DocInput in = TwoLines(true);
    in.Lines[0].Name = c.name;
    if (c.photos) in.Lines[1].Thumb = shop::Image::Filled(8, 8, 0, 0, 0, 255);
    std::vector<shop::DrawnText> ts;
    shop::drawDoc(in, &ts);
    const shop::DrawnText* drawn = Find(ts, c.want);
    ASSERT_NE(drawn, nullptr) << "not drawn: " << c.want;
    EXPECT_EQ(drawn->X, c.photos ? 120 : 40);
    // The full stop counts towards the limit, so the drawn name including it never exceeds 34
    // bytes, or 26 with photos.
    EXPECT_LE(c.want.size(), c.photos ? 26u : 34u);
  }
}

TEST(DrawDoc, InvalidUtf8AndCutMultibyteNamesAreDrawnSafely) {
  shop::DocInput in = TwoLines(true);
  // Two bytes that can never occur in UTF-8, and at the end a lead byte whose second byte is
  // missing.
  in.Lines[0].Name = "Bad \xff\xfe bytes \xc3";
  // 16 letters and 12 zero bytes make 28, so the second three-byte letter takes bytes 32 to 34 and
  // the cut at 33 falls inside it. The zero bytes need std::string's count constructor, as a plain
  // literal would end at the first one.
  in.Lines[1].Name = std::string(16, 'a') + std::string(12, '\0') + "\xe0\xa4\xb9\xe0\xa4\xb9\xe0\xa4\xb9";  // cut mid-letter
  // These three bytes encode a surrogate code point, which UTF-8 does not allow.
  in.ShopName = "\xed\xa0\x80 surrogate";
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::drawDoc(in, &ts);
  EXPECT_EQ(img.H, 398);
  EXPECT_GT(InkedPixels(img, 40, 196, 300, 211), 30);
  // Pixels are four bytes each with alpha last, so the loop visits the alpha byte of the entire
  // page.
  for (size_t i = 0; i < img.Pix.size(); i += 4) ASSERT_EQ(img.Pix[i + 3], 255) << "page must stay opaque";
}

// The receipt shares the invoice's layout: the paid line takes the place of the payment sentence
// at 126, and the footer that of the closing sentence at 348. The footer is trimmed before
// drawing, so the blanks and the line feed around "Come again!" disappear.
TEST(DrawDoc, ReceiptPaidLineAndFooter) {
  shop::DocInput in = TwoLines(false);
  in.PaidAt = "2026-11-21 10:00:00";
  in.Footer = "  Come again!\n";
  std::vector<shop::DrawnText> ts;
  shop::drawDoc(in, &ts);
  EXPECT_EQ(Find(ts, "RECEIPT")->Y, 100);
  EXPECT_EQ(Find(ts, "Paid 2026-11-21 10:00:00")->Y, 126);
  EXPECT_EQ(Find(ts, "Total paid")->Y, 298);
  EXPECT_EQ(Find(ts, "Come again!")->Y, 348);
  EXPECT_EQ(Find(ts, "Total to pay"), nullptr);

  // Without a paid time the page shows when it was drawn.
  for (const char* footer : {"", "  \t "}) {
    // An empty footer and one of white space alone both fall back to "Thank you.", since nothing
    // is left after trimming.
    in.Footer = footer;
    in.PaidAt = "";
    in.Drawn = "2026-11-21 10:05:00";
    ts.clear();
    shop::drawDoc(in, &ts);
    EXPECT_NE(Find(ts, "Thank you."), nullptr) << footer;
    const shop::DrawnText* paid = Find(ts, "Paid 2026-11-21 10:05:00");
    ASSERT_NE(paid, nullptr);
    EXPECT_EQ(paid->Y, 126);
    EXPECT_EQ(paid->X, 40);
  }
}

// The shop's footer belongs to receipts only; an invoice ignores it, so the customer still reads
// how to pay.
TEST(DrawDoc, InvoiceAlwaysShowsThePaySentence) {
  shop::DocInput in = TwoLines(true);
  in.Footer = "Custom footer";
  std::vector<shop::DrawnText> ts;
  shop::drawDoc(in, &ts);
  EXPECT_EQ(Find(ts, "Custom footer"), nullptr);
  EXPECT_NE(Find(ts, "Pay with the QR or link in the next message. Receipt follows."), nullptr);
}

TEST(DrawDoc, LongAddressWithoutBreaksTakesThreeLines) {
  std::string addr;
  // The running alphabet makes a cut that is off by one letter show up, which a repeated single
  // letter would hide.
  for (int i = 0; i < 250; i++) addr += static_cast<char>('a' + i % 26);
  shop::DocInput in = TwoLines(true);
  in.DeliverTo = addr;
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::drawDoc(in, &ts);
  // Three delivery lines of 24 each add 72. The label stands alone on the first line because the
  // only place to break is the blank after it; the next line takes 70 letters, and the last takes
  // 67 plus the three dots.
  EXPECT_EQ(img.H, 398 + 72);
  EXPECT_EQ(Find(ts, "Deliver to:")->Y, 150);
  EXPECT_EQ(Find(ts, addr.substr(0, 70))->Y, 174);
  EXPECT_EQ(Find(ts, addr.substr(70, 67) + "...")->Y, 198);
  EXPECT_EQ(Find(ts, "Item")->Y, 248);
}

// Blanks at a break are dropped, while a comma or slash stays at the end of its line. Text with no
// place to break is cut at the width. When the line limit is reached with text left over, the last
// line gives up three places for the dots: with width 11, eight letters and "..." remain.
TEST(WrapText, BreaksAfterBlanksCommasAndSlashes) {
  struct Case {
    std::string text;
    int width, max;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, 3, {}},
      {"short", 10, 3, {"short"}},
      {"exactly10!", 10, 3, {"exactly10!"}},
      {"aaaa bbbb cccc", 10, 3, {"aaaa bbbb", "cccc"}},
      {"aaaa,bbbbbbbbbb", 10, 3, {"aaaa,", "bbbbbbbbbb"}},
      {"aa/bbbbbbbbbbbb", 10, 3, {"aa/", "bbbbbbbbbb", "bb"}},
      {" aaaaaaaaaaaa", 10, 3, {"aaaaaaaaa", "aaa"}},  // a blank at the first place does not break
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 10, 3, {"aaaaaaaaaa", "aaaaaaaaaa", "aaaaaaa..."}},
      {"aaaaaaaaaa bbbbbbbbbb c dddd", 11, 2, {"aaaaaaaaaa", "bbbbbbbb..."}},
      {"a b c d e f g h i j k", 2, 2, {"a", "..."}},  // narrower than the ellipsis
      // Code points, not bytes: five two-byte letters fit a width of 5.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, 3, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shop::wrapText(c.text, c.width, c.max), c.want) << c.text;
}

// Documents of real orders in a real store file.
class StoreDocs : public ::testing::Test {
 protected:
  // The order exists twice: as a row that a receipt record can refer to, and as order_, which is
  // what the document functions are given. Tests change order_ freely without touching the row.
  void SetUp() override {
    auto s = shop::OpenTestStore(dir_.str() + "/shop.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    ASSERT_TRUE(store_->Set("shop_name", "Green Leaf").ok());
    ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO customers(id, phone, name, created) VALUES (1, '+911', 'Asha', ?)",
                                shop::Stamp(store_->Now()))
                    .ok());
    ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO orders(id, customer_id, status, created, updated) "
                                "VALUES (1042, 1, 'awaiting_payment', ?, ?)",
                                shop::Stamp(store_->Now()), shop::Stamp(store_->Now()))
                    .ok());
    AddProduct(1, "OIL-1", "Coconut oil", 1);
    AddProduct(2, "HONEY", "Honey", 1);
    AddProduct(3, "GHEE", "Old ghee", 0);  // no longer in the catalogue
    order_.ID = 1042;
    order_.Invoice = "INV-1042";
    order_.Total = 450;
    order_.Items = {{1, "Coconut oil", 2, 150, false, 0}, {2, "Honey", 1, 150, false, 0}};
  }
  // A failed ASSERT in this helper leaves only the helper, not the test, so a refused insert is
  // reported and the test still runs on.
  void AddProduct(int64_t id, const char* sku, const char* name, int64_t active) {
    ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO products(id, sku, name, price, active) VALUES (?,?,?,?,?)", id, sku,
                                name, 150.0, active)
                    .ok());
  }
  // Stores a plain green picture under the same images folder that the photo tests pass to
  // renderDoc.
  void Photo(const std::string& sku, int w, int h) {
    std::string png = formats::EncodePNG(shop::Image::Filled(w, h, 0, 128, 0, 255)).value();
    ASSERT_TRUE(shop::SaveProductImage(dir_.str() + "/images", sku, "p.png", png).ok());
  }

  // Declared before the store because members are destroyed in reverse order: the test's hold on
  // the store ends before the folder with its database file is removed.
  TempDir dir_;
  std::shared_ptr<shop::Store> store_;
  shop::Order order_;
};

TEST_F(StoreDocs, InvoiceOfATwoLineOrder) {
  shop::WrittenFile w = shop::WriteInvoice(*store_, order_, dir_.str());
  ASSERT_TRUE(w.Err.ok()) << w.Err.message();
  EXPECT_EQ(w.Path, dir_.str() + "/invoices/invoice-1042.png");
  auto img = formats::decodeImage(base::Env::Default()->ReadFile(w.Path).value());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->W, 760);
  EXPECT_EQ(img->H, 398);

  std::vector<shop::DrawnText> ts;
  // The written PNG can prove only its size, so the page is drawn again from the same order to
  // learn which texts it holds and where.
  shop::renderDoc(*store_, order_, dir_.str() + "/images", true, base::Env::Default(), &ts);
  EXPECT_EQ(Find(ts, "Green Leaf")->Y, 60);
  EXPECT_NE(Find(ts, "To pay INR 450.00, order 1042 in the payment note"), nullptr);
  EXPECT_EQ(Find(ts, "Coconut oil")->Y, 210);
}

TEST_F(StoreDocs, AnAccentedNameOnTheInvoiceEndsOnAWholeLetter) {
  // The literal is split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xa9" directly before "e" would be read as one longer number.
  const std::string name = "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e \xc3\xa0 la fran\xc3\xa7" "aise";
  ASSERT_GT(name.size(), 34u);
  order_.Items[0].Name = name;
  std::vector<shop::DrawnText> ts;
  shop::renderDoc(*store_, order_, "", true, base::Env::Default(), &ts);
  // 32 bytes of whole letters: the next letter, "ç", would end past byte 33.
  EXPECT_NE(Find(ts, name.substr(0, 32) + "."), nullptr);
}

// The currency and the shop's address come from the store's settings, while the delivery address
// comes from the order. The resulting height and baselines equal those of the hand-made page with
// both addresses.
TEST_F(StoreDocs, SettingsShapeThePage) {
  ASSERT_TRUE(store_->Set("currency", "USD").ok());
  ASSERT_TRUE(store_->Set("address", "12 Market Road").ok());
  order_.DeliverTo = "Flat 3, Rose Villa";
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::renderDoc(*store_, order_, "", true, base::Env::Default(), &ts);
  EXPECT_EQ(img.H, 422);
  EXPECT_EQ(Find(ts, "12 Market Road")->Y, 88);
  EXPECT_NE(Find(ts, "USD 450.00"), nullptr);
  EXPECT_EQ(Find(ts, "Deliver to: Flat 3, Rose Villa")->Y, 178);
}

TEST_F(StoreDocs, ThumbnailsOnlyForActiveProductsWithPhotos) {
  Photo("honey", 200, 100);  // stored as honey.png, found for SKU "HONEY"
  Photo("GHEE", 50, 50);
  order_.Items.push_back({3, "Old ghee", 1, 150, false, 0});
  std::vector<shop::DrawnText> ts;
  shop::Image img = shop::renderDoc(*store_, order_, dir_.str() + "/images", true, base::Env::Default(), &ts);
  EXPECT_EQ(img.H, 76 * 3 + 330);
  EXPECT_EQ(Find(ts, "Coconut oil")->X, 120);
  // Row 2 (Honey) at 176 + 152 = 328: its 64x32 picture is centred on 290.
  EXPECT_EQ(img.At(72, 290)[0], 0);
  EXPECT_EQ(img.At(72, 290)[1], 128);
  // Row 3 (inactive ghee) at 404 has no picture, though the file exists.
  EXPECT_EQ(InkedPixels(img, 40, 404 - 70, 104, 404 - 6), 0);
  // Without a photos folder nobody gets one.
  shop::Image plain = shop::renderDoc(*store_, order_, "", true);
  // Rows fall back to 34 each: 102 + 330 = 432.
  EXPECT_EQ(plain.H, 34 * 3 + 330);
}

TEST_F(StoreDocs, ReceiptIsWrittenAndRecorded) {
  order_.PaidAt = "2026-11-21 10:00:00";
  shop::WrittenFile w = shop::WriteReceipt(*store_, order_, dir_.str());
  ASSERT_TRUE(w.Err.ok()) << w.Err.message();
  EXPECT_EQ(w.Path, dir_.str() + "/receipts/receipt-1042.png");
  EXPECT_EQ(shop::StorePeer::DB(*store_).QueryText("SELECT path FROM receipts WHERE order_id=1042").value(), w.Path);
  auto img = formats::decodeImage(base::Env::Default()->ReadFile(w.Path).value());
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->H, 398);

  std::vector<shop::DrawnText> ts;
  shop::renderDoc(*store_, order_, "", false, base::Env::Default(), &ts);
  EXPECT_NE(Find(ts, "Paid 2026-11-21 10:00:00"), nullptr);
  EXPECT_NE(Find(ts, "Thank you for shopping with us."), nullptr);  // the seeded footer
  // The setting is present but blank, which counts as no footer and gives the short default.
  ASSERT_TRUE(store_->Set("receipt_footer", "   ").ok());
  ts.clear();
  shop::renderDoc(*store_, order_, "", false, base::Env::Default(), &ts);
  EXPECT_NE(Find(ts, "Thank you."), nullptr);

  // A second receipt replaces the file and keeps one record.
  shop::WrittenFile again = shop::WriteReceipt(*store_, order_, dir_.str());
  ASSERT_TRUE(again.Err.ok());
  EXPECT_EQ(shop::StorePeer::DB(*store_).QueryInt("SELECT COUNT(*) FROM receipts").value(), 1);
}

// The picture is written before the record, so a refused record leaves a usable file behind. A
// caller has to look at Path as well as Err, because an error does not mean that there is no file.
TEST_F(StoreDocs, FailedRecordingStillReturnsTheWrittenPath) {
  order_.ID = 777;  // no such order row: the receipt record is refused
  shop::WrittenFile w = shop::WriteReceipt(*store_, order_, dir_.str());
  EXPECT_FALSE(w.Err.ok());
  EXPECT_EQ(w.Path, dir_.str() + "/receipts/receipt-777.png");
  EXPECT_TRUE(fs::exists(w.Path));
}

TEST_F(StoreDocs, UnwritableFolderGivesNoPath) {
  // A plain file now has the name that the invoices folder needs, so no picture can be placed
  // beneath it. Unlike the case of a refused record, Path stays empty here.
  ASSERT_TRUE(base::Env::Default()->WriteFile(dir_.str() + "/invoices", "a file").ok());
  shop::WrittenFile w = shop::WriteInvoice(*store_, order_, dir_.str());
  EXPECT_FALSE(w.Err.ok());
  EXPECT_EQ(w.Path, "");
  EXPECT_EQ(shop::StorePeer::DB(*store_).QueryInt("SELECT COUNT(*) FROM receipts").value(), 0);
}

}  // namespace
