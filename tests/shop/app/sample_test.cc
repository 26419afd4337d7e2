// The sample kit: the workbook read back by openpyxl and by the shop-file
// read, the placeholder photos' layout and colours, the demo QR read back by
// zbarimg, and rewriting a kit in place.
#include "shop/app/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/os/env.h"
#include "base/json/json.h"
#include "shop/store/db.h"
#include "shop/documents/images.h"
#include "shop/documents/shopfile.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The standard output of a shell command and its exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  // The command's standard error is inherited, not captured, so a warning from Python cannot get
  // mixed into the JSON that is parsed from the output.
  testshell::ShellResult r = testshell::RunShell(cmd, testshell::ErrStream::kInherited);
  return {r.output, r.status};
}

class SampleTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    // The folder is only named here, not created; WriteSample has to make it. A test that puts its
    // own files there must therefore write the kit first.
    dir_ = tmp_.path() / "sample";
  }
  fs::path dir_;
};

// The kit written into a fresh, nested folder has every entry.
TEST_F(SampleTest, WritesTheWholeKitIntoANewFolder) {
  // Three levels are missing at this point: sample, a and kit. One call has to create them all.
  const fs::path kit = dir_ / "a" / "kit";
  // WriteSample returns an error object that is true when something failed, so ASSERT_FALSE means
  // success here and in the tests below.
  ASSERT_FALSE(WriteSample(kit.string()));
  EXPECT_TRUE(fs::is_regular_file(kit / "products.xlsx"));
  EXPECT_TRUE(fs::is_regular_file(kit / "payment-qr-demo.png"));
  int photos = 0;
  for (const auto& row : sampleProductRows()) {
    const std::string sku = std::get<std::string>(row[0]);
    // The first row holds the column headings, with "sku" in its first cell, and has no photo.
    if (sku == "sku") continue;
    EXPECT_TRUE(fs::is_regular_file(kit / "images" / (sku + ".png"))) << sku;
    ++photos;
  }
  EXPECT_EQ(photos, 15);
  // Counting the directory entries as well shows that nothing besides the 15 photos was written;
  // the loop alone would miss a stray file.
  EXPECT_EQ(std::distance(fs::directory_iterator(kit / "images"), fs::directory_iterator{}), 15);
}

// openpyxl sees the sheets, rows and cell types the shop file layout asks for.
TEST_F(SampleTest, WorkbookAsOpenpyxlReadsIt) {
  ASSERT_FALSE(WriteSample(dir_.string()));
  // The script prints each filled cell as a pair of type name and value, so a number stored as
  // text, or a whole number stored as a float, shows up as a difference.
  const std::string script = dir_.string() + "/read.py";
  std::ofstream(script) << R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames}
for ws in wb.worksheets:
    out[ws.title] = [[None if c is None else [type(c).__name__, c] for c in row]
                     for row in ws.iter_rows(values_only=True)]
print(json.dumps(out))
)PY";
  auto [text, rc] = Shell("/usr/bin/python3 " + script + " " + (dir_ / "products.xlsx").string());
  ASSERT_EQ(rc, 0) << text;
  base::Json j = base::Json::parse(text);
  EXPECT_EQ(j["sheets"], base::Json::parse(R"(["Products","FAQ","Delivery slots"])"));

  const base::Json& prod = j["Products"];
  // One heading row and 15 products, so prod[1] is the first product and prod[15] the last.
  ASSERT_EQ(prod.size(), 16u);
  EXPECT_EQ(prod[0], base::Json::parse(R"([["str","sku"],["str","name"],["str","description"],["str","price"],
      ["str","stock"],["str","keywords"],["str","type"],["str","minutes"]])"));
  EXPECT_EQ(prod[1][0], base::Json::parse(R"(["str","HON-500"])"));
  EXPECT_EQ(prod[1][1], base::Json::parse(R"(["str","Raw honey 500g"])"));
  EXPECT_EQ(prod[1][2], base::Json::parse(R"(["str","Unfiltered wildflower honey"])"));
  EXPECT_EQ(prod[1][3], base::Json::parse(R"(["float",9.5])"));
  EXPECT_EQ(prod[1][4], base::Json::parse(R"(["int",20])"));
  EXPECT_EQ(prod[1][5], base::Json::parse(R"(["str","honey, raw, wildflower, sweet"])"));
  EXPECT_EQ(prod[1][6], base::Json::parse(R"(["str","product"])"));
  // The minutes cell holds empty text, which openpyxl may show as None.
  EXPECT_TRUE(prod[1].size() < 8 || prod[1][7].is_null() || prod[1][7] == base::Json::parse(R"(["str",""])"));
  // The comma inside the name must not split it into two cells.
  EXPECT_EQ(prod[7][1], base::Json::parse(R"(["str","Herbal tea, chamomile and mint"])"));
  EXPECT_EQ(prod[15][0], base::Json::parse(R"(["str","SPC-TUR"])"));
  EXPECT_EQ(prod[15][3], base::Json::parse(R"(["float",3.4])"));
  EXPECT_EQ(prod[15][4], base::Json::parse(R"(["int",26])"));
  for (size_t i = 1; i < prod.size(); ++i) EXPECT_EQ(prod[i][6][1], "product") << i;

  const base::Json& faq = j["FAQ"];
  ASSERT_EQ(faq.size(), 5u);
  EXPECT_EQ(faq[0], base::Json::parse(R"([["str","question"],["str","answer"],["str","keywords"]])"));
  // The indexes are row, cell, then pair: [2][0][1] is the value in the first cell of the second
  // question, where [2][0][0] would be its type name.
  EXPECT_EQ(faq[2][0][1], "Where do you deliver?");
  EXPECT_EQ(faq[2][1][1],
            "We deliver within the city and nearby towns. Delivery is free above INR 500, otherwise INR 50.");
  EXPECT_EQ(faq[4][2][1], "organic, certified, certificate, certification, bio");

  EXPECT_EQ(j["Delivery slots"], base::Json::parse(R"([[["str","label"],["str","capacity"]],
      [["str","Saturday 10:00-12:00"],["int",8]],[["str","Saturday 14:00-16:00"],["int",8]],
      [["str","Monday 17:00-19:00"],["int",6]]])"));
}

// The shop reads the sample in unchanged.
TEST_F(SampleTest, ShopFileReadTakesTheSample) {
  ASSERT_FALSE(WriteSample(dir_.string()));
  // The database lies inside the kit folder, which exists only because WriteSample ran before.
  auto s = OpenTestStore((dir_ / "vendara.db").string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  ShopFile f(*s, (dir_ / "products.xlsx").string());
  ASSERT_FALSE(f.Load());
  auto products = (*s)->Products();
  ASSERT_TRUE(products.ok());
  ASSERT_EQ(products->size(), 15u);
  for (const Product& p : *products) {
    EXPECT_EQ(p.Kind, "product") << p.Name;
    // The sample leaves the minutes cells empty, and the read must turn that into 0, not refuse
    // the row.
    EXPECT_EQ(p.Minutes, 0) << p.Name;
  }
  // Looked up by SKU, so the test does not depend on the order in which the store returns
  // products.
  auto honey = std::find_if(products->begin(), products->end(), [](const Product& p) { return p.SKU == "HON-500"; });
  ASSERT_NE(honey, products->end());
  EXPECT_EQ(honey->Name, "Raw honey 500g");
  EXPECT_DOUBLE_EQ(honey->Price, 9.5);
  EXPECT_EQ(honey->Stock, 20);
  auto faq = (*s)->FAQs();
  ASSERT_TRUE(faq.ok());
  // The sheet's five rows less its headings.
  EXPECT_EQ(faq->size(), 4u);
  auto slots = (*s)->Slots();
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].Label, "Saturday 10:00-12:00");
  EXPECT_EQ((*slots)[0].Capacity, 8);
  EXPECT_EQ((*slots)[1].Capacity, 8);
  EXPECT_EQ((*slots)[2].Capacity, 6);
}

TEST(SamplePhoto, NameLayout) {
  struct Case {
    const char* name;
    const char* line1;
    const char* line2;
  };
  const Case cases[] = {
      {"Raw honey 500g", "Raw honey 500g", ""},
      {"Cold-pressed coconut oil 500ml", "Cold-pressed coconut", "oil 500ml"},
      {"Herbal tea, chamomile and mint", "Herbal tea,", "chamomile and mint"},
      {"Extra virgin olive oil 750ml", "Extra virgin olive", "oil 750ml"},
      {"Averyveryverylongsingleword tea", "", "Averyveryverylongsingleword tea"},
      {"  spaced   out  ", "spaced out", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    NameLines l = sampleNameLines(c.name);
    EXPECT_EQ(l.line1, c.line1) << c.name;
    EXPECT_EQ(l.line2, c.line2) << c.name;
  }
}

TEST(SamplePhoto, BackgroundByPrefix) {
  struct Case {
    const char* sku;
    uint8_t r, g, b;
  };
  // The part before the hyphen must match whole and in the same case: "HON" matches even without a
  // hyphen, but "HONEY-1" and "hon-500" get the grey 221, as do prefixes without a colour of their
  // own.
  const Case cases[] = {
      {"HON-500", 243, 198, 95}, {"OIL-OLV", 201, 216, 143}, {"FLR-MIL", 232, 220, 196},
      {"TEA-HRB", 159, 201, 154}, {"SOP-LAV", 217, 200, 232}, {"NUT-ALB", 210, 166, 121},
      {"GRN-OAT", 230, 211, 163}, {"DRY-DAT", 221, 221, 221}, {"SPC-TUR", 221, 221, 221},
      {"HON", 243, 198, 95},      {"HONEY-1", 221, 221, 221}, {"hon-500", 221, 221, 221},
  };
  for (const Case& c : cases) {
    SampleColour got = sampleColour(c.sku);
    EXPECT_EQ(got.R, c.r) << c.sku;
    EXPECT_EQ(got.G, c.g) << c.sku;
    EXPECT_EQ(got.B, c.b) << c.sku;
  }
}

// Whether any pixel in rows [y0, y1) is dark text ink.
bool HasInk(const Image& img, int y0, int y1, int* left = nullptr, int* right = nullptr) {
  bool any = false;
  // These starting values lie outside the image on opposite sides, so the first dark pixel
  // replaces both. Without ink, left ends up greater than right.
  int lo = img.W, hi = -1;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < img.W; ++x) {
      const uint8_t* p = img.At(x, y);
      // All three channels must be dark. The honey background has a blue of only 95, but its red
      // of 243 keeps it from counting as ink.
      if (p[0] < 110 && p[1] < 110 && p[2] < 110) {
        any = true;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
  }
  if (left) *left = lo;
  if (right) *right = hi;
  return any;
}

TEST(SamplePhoto, HoneyPhotoLayout) {
  auto img = samplePhoto("HON-500", "Raw honey 500g");
  ASSERT_TRUE(img.ok()) << img.error().message();
  ASSERT_EQ(img->W, 480);
  ASSERT_EQ(img->H, 480);
  // Honey background outside the panel, opaque.
  const uint8_t* bg = img->At(5, 5);
  EXPECT_EQ(bg[0], 243);
  EXPECT_EQ(bg[1], 198);
  EXPECT_EQ(bg[2], 95);
  EXPECT_EQ(bg[3], 255);
  // The panel: white at 208/255 over the background; its far edges excluded.
  const uint8_t* panel = img->At(41, 301);
  // For red, 208 parts of white and 47 of the background's 243 give 208 + 243 * 47 / 255, about
  // 252.8, hence 253.
  EXPECT_EQ(panel[0], 253);
  EXPECT_EQ(panel[1], 245);
  EXPECT_EQ(panel[2], 226);
  EXPECT_EQ(panel[3], 255);
  // Blue separates the two areas best, 95 outside against 226 inside. Columns 39 and 440 and row
  // 440 must already be background.
  EXPECT_EQ(img->At(440, 301)[2], 95);
  EXPECT_EQ(img->At(41, 440)[2], 95);
  EXPECT_EQ(img->At(39, 301)[2], 95);
  // The big letter above its baseline at 180, centred.
  int l = 0, r = 0;
  // The end row is exclusive, so 181 still takes in the baseline row 180.
  ASSERT_TRUE(HasInk(*img, 140, 181, &l, &r));
  // The middle of the inked columns is compared with the middle of the 480-pixel image. The
  // tolerance of 4 allows for letters whose ink is not centred in their own width.
  EXPECT_NEAR((l + r) / 2.0, 240, 4);
  EXPECT_FALSE(HasInk(*img, 181, 330));
  // One name line above 360, nothing on line 2's band, the SKU above 425.
  ASSERT_TRUE(HasInk(*img, 340, 361, &l, &r));
  EXPECT_NEAR((l + r) / 2.0, 240, 4);
  // The check starts a few rows below the baseline because the y and g of "honey 500g" reach under
  // it.
  EXPECT_FALSE(HasInk(*img, 366, 378));
  ASSERT_TRUE(HasInk(*img, 405, 426, &l, &r));
  EXPECT_NEAR((l + r) / 2.0, 240, 4);
  EXPECT_FALSE(HasInk(*img, 430, 480));
}

TEST(SamplePhoto, TwoLineNameUsesTheSecondLine) {
  auto img = samplePhoto("OIL-500", "Cold-pressed coconut oil 500ml");
  ASSERT_TRUE(img.ok());
  EXPECT_TRUE(HasInk(*img, 340, 361));
  EXPECT_TRUE(HasInk(*img, 375, 396));
  EXPECT_EQ(img->At(5, 5)[0], 201);
}

// A photo that exists under any case or photo extension is kept as it is.
TEST_F(SampleTest, RewritingKeepsPhotosAndReplacesTheRest) {
  ASSERT_FALSE(WriteSample(dir_.string()));
  const fs::path honey = dir_ / "images" / "HON-500.png";
  // The text is not a valid image at all, so the photo can only be kept because of its file name,
  // not its content.
  std::ofstream(honey, std::ios::trunc) << "owner's own photo";
  fs::remove(dir_ / "images" / "OIL-500.png");
  std::ofstream(dir_ / "images" / "oil-500.JPG") << "jpeg";
  fs::remove(dir_ / "images" / "TEA-GRN.png");  // deleted: drawn again
  std::ofstream(dir_ / "products.xlsx", std::ios::trunc) << "broken";
  std::ofstream(dir_ / "payment-qr-demo.png", std::ios::trunc) << "broken";

  ASSERT_FALSE(WriteSample(dir_.string()));
  std::stringstream kept;
  kept << std::ifstream(honey).rdbuf();
  EXPECT_EQ(kept.str(), "owner's own photo");
  // The existing oil-500.JPG counts as the photo of OIL-500, so no second one may be drawn beside
  // it.
  EXPECT_FALSE(fs::exists(dir_ / "images" / "OIL-500.png"));
  EXPECT_TRUE(fs::exists(dir_ / "images" / "TEA-GRN.png"));
  // "broken" is six bytes long, so these sizes show that both files were written anew, and opening
  // the workbook shows that it is whole.
  EXPECT_GT(fs::file_size(dir_ / "products.xlsx"), 1000u);
  EXPECT_GT(fs::file_size(dir_ / "payment-qr-demo.png"), 100u);
  EXPECT_TRUE(Workbook::Open((dir_ / "products.xlsx").string()).ok());
}

TEST_F(SampleTest, DemoQRIsTheLinkAt320Pixels) {
  ASSERT_FALSE(WriteSample(dir_.string()));
  const std::string png = (dir_ / "payment-qr-demo.png").string();
  auto bytes = base::Env::Default()->ReadFile(png);
  ASSERT_TRUE(bytes.ok());
  auto hdr = formats::sniffImage(*bytes);
  ASSERT_TRUE(hdr.has_value());
  // Only the image header is read here; that the code can be scanned is left to zbarimg below.
  EXPECT_EQ(hdr->Format, "png");
  EXPECT_EQ(hdr->W, 320);
  EXPECT_EQ(hdr->H, 320);
  auto [text, rc] = Shell("zbarimg --quiet --raw -Sbinary " + png + " 2>/dev/null");
  ASSERT_EQ(rc, 0) << text;
  // At most one line end is removed, and only if there is one, so the comparison holds whether or
  // not zbarimg adds it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(text, kSamplePayLink);
  EXPECT_THAT(std::string(kSamplePayLink), ::testing::EndsWith("/demo-shop"));
  EXPECT_THAT(std::string(kSamplePayLink), ::testing::StartsWith("https://"));
}

// An Env that fails writes to paths containing a marker.
class FailingEnv : public base::EnvWrapper {
 public:
  explicit FailingEnv(std::string marker) : base::EnvWrapper(base::Env::Default()), marker_(std::move(marker)) {}
  base::Error WriteFile(const std::string& path, std::string_view data, int mode) override {
    if (path.find(marker_) != std::string::npos) return base::Error::New("write " + path + ": disk full");
    return base::EnvWrapper::WriteFile(path, data, mode);
  }

 private:
  std::string marker_;
};

TEST_F(SampleTest, FirstFailingStepEndsTheKit) {
  {
    FailingEnv env("FLR-MIL.png");
    // WriteSample gets a plain pointer, so the Env must outlive the call.
    base::Error e = WriteSample(dir_.string(), &env);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr("disk full"));
    EXPECT_TRUE(fs::exists(dir_ / "products.xlsx"));           // written before stays
    EXPECT_TRUE(fs::exists(dir_ / "images" / "OIL-OLV.png"));  // rows before it drawn
    EXPECT_FALSE(fs::exists(dir_ / "images" / "FLR-BUC.png")); // rows after it not
    // The QR code is written after the photos, so a failing photo means it is never reached.
    EXPECT_FALSE(fs::exists(dir_ / "payment-qr-demo.png"));
  }
  {
    FailingEnv env("payment-qr-demo");
    // The second run uses the folder the first one left behind. The photos that were missing are
    // now drawn, FLR-BUC among them, before the QR code fails.
    base::Error e = WriteSample(dir_.string(), &env);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr("disk full"));
    EXPECT_TRUE(fs::exists(dir_ / "images" / "FLR-BUC.png"));
  }
  // A folder that cannot be made: a file stands in its way.
  std::ofstream(dir_ / "plain") << "x";
  // A path below a regular file cannot become a folder, so the error must come from making the
  // folder, here with the default Env.
  EXPECT_TRUE(WriteSample((dir_ / "plain" / "kit").string()));
}

}  // namespace
}  // namespace shop::app
