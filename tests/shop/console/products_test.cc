// The products page and its forms over a real listener on 127.0.0.1, a real
// store and workbooks written by openpyxl: the shop-file upload with its
// trial read, reading the file again, a service's price, and the product
// photos (uploads, refusals, serving, and SKUs that try to leave the photo
// folder).
#include "shop/console/products.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/console/web.h"
#include "shop/documents/images.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/xlsx_peers.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary so that workbooks and photos compare byte for byte. A file that cannot be opened
// reads as an empty string, so tests that care whether it exists ask fs::exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `dir`, relative, with its size: what a stray write changes.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // A folder not yet created counts as empty; without this check the iterator would throw.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Files become "name:size" and folders "name/", for example "images/" and
    // "images/OK-1.png:70". A new, removed, renamed or resized entry therefore makes two snapshots
    // differ.
    out.insert(rel + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : "/"));
  }
  return out;
}

// Each test gets its own temp folder, store, shop file and running server. Requests go over HTTP
// through Do(), with Post(), Upload() and PostPhoto() layered on it; results are then checked on
// the page, in the store and on disk.
class ProductsPage : public ::testing::Test {
 protected:
  void SetUp() override { Start(base::Env::Default()); }
  void TearDown() override {
    // The server is missing when Start() stopped early at a failed ASSERT.
    if (server_) server_->Stop();
  }

  // May be called again in a test to serve with another Env. The old server is stopped before its
  // router is replaced, while the store and the shop file are made once, so their data outlives
  // the restart.
  void Start(base::Env* env) {
    if (server_) server_->Stop();
    if (!store_) {
      auto s = OpenTestStore(dir_.str("vendara.db"));
      ASSERT_TRUE(s.ok()) << s.error().message();
      store_ = *s;
      file_ = NewShopFile(store_, dir_.str("products.xlsx"));
    }
    deps_.Frame.S = store_;
    deps_.File = file_;
    deps_.Dir = dir_.str();
    deps_.Env = env;
    router_ = std::make_shared<base::Router>();
    ProductsRoutes(*router_, deps_);
    // The wizard's upload is registered by hand with the same handler as the products page. The
    // second argument is where a refused upload returns, the third where a good one goes on to.
    // The body limit belongs to the route and has to be given here too.
    ASSERT_FALSE(router_->Handle("POST /setup/2", consoleGuard(uploadProducts(deps_, "/setup/2", "/setup/3")),
                                 base::RouteOptions{kShopFileBodyLimit}));
    // Fills server_ and base_; the latter is the prefix of the URLs that Do() builds.
    httptest::ServeLocal(*router_, &server_, &base_);
  }

  // A workbook at `path`: the first sheet "Products" with `products` rows
  // (JSON array of rows), then an "FAQ" sheet when `faq` is not empty.
  void Book(const std::string& path, const std::string& products, const std::string& faq = "",
            const std::string& firstSheet = "Products") {
    // Dumping a value as JSON yields a quoted literal that Python reads as well, so paths and cell
    // texts need no escaping by hand. The rows are JSON text quoted once more as a string, which
    // json.loads in the script turns back into lists.
    testpeers::Python(dir_.str(), "wb = openpyxl.Workbook()\nws = wb.active\nws.title = " +
                                      base::Json(firstSheet).dump() + "\nfor r in json.loads(" +
                                      base::Json(products).dump() + "): ws.append(r)\n" +
                                      (faq.empty() ? std::string()
                                                   : "fq = wb.create_sheet('FAQ')\nfor r in json.loads(" +
                                                         base::Json(faq).dump() + "): fq.append(r)\n") +
                                      "wb.save(" + base::Json(path).dump() + ")\n");
  }

  base::HttpResponse Do(const std::string& method, const std::string& path,
                        std::vector<base::MultipartPart> parts = {}, const std::string& form = "") {
    // Redirects are not followed, because the tests check the 303 itself and the message in its
    // Location.
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    // Parts win over `form`. A POST without parts goes out as an ordinary form, possibly with an
    // empty body, and a GET carries no body.
    if (!parts.empty()) {
      req.Multipart = std::move(parts);
    } else if (method == "POST") {
      req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
      req.Body = form;
    }
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // After a transport failure an empty response is returned, so the caller's own checks fail
    // instead of reading a missing result.
    return res.ok() ? *res : base::HttpResponse{};
  }

  // Posts and returns the feedback line of the 303 to `to`.
  std::string Post(const std::string& path, std::vector<base::MultipartPart> parts, const std::string& to = "/products",
                   const std::string& form = "") {
    base::HttpResponse r = Do("POST", path, std::move(parts), form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    std::string loc = r.Headers.Get("Location");
    // rfind with position 0 is a starts-with test. The target has to match up to "?msg=", which
    // tells a return to /setup/2 from a step on to /setup/3.
    EXPECT_EQ(loc.rfind(to + "?msg=", 0), 0u) << loc;
    if (loc.find('?') == std::string::npos) return "";
    // Parsing the query undoes the URL escapes, so tests compare the message as plain text.
    return base::ParseQuery(loc.substr(loc.find('?') + 1)).Get("msg");
  }

  std::string Upload(const std::string& filename, const std::string& bytes, const std::string& path = "/products/upload",
                     const std::string& to = "/products") {
    return Post(path, {{"file", filename, "application/octet-stream", bytes}}, to);
  }

  // The SKU goes into the path as given, so callers pass it already percent-encoded, such as
  // "..%2Fevil".
  std::string PostPhoto(const std::string& sku, const std::string& filename, const std::string& bytes) {
    return Post("/products/" + sku + "/photo", {{"photo", filename, "application/octet-stream", bytes}});
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // to_string prints six decimals, so 9.5 gives "Honey=9.500000". With the price in the text,
    // comparing two lists also catches a changed price under an unchanged name.
    for (const Product& p : store_->Products().value_or({})) out.push_back(p.Name + "=" + std::to_string(p.Price));
    return out;
  }

  std::string Page() {
    base::HttpResponse r = Do("GET", "/products");
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
  }

  // Declared first and so destroyed last, after the members that use files in this folder.
  vendara_test::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ShopFile> file_;
  ProductsDeps deps_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

const char kTwoProducts[] = R"([["name","price","stock","sku","description"],
  ["Honey",9.5,20,"HONEY-01","Raw honey"],["Soap",3,5,"SOAP-1",""]])";
const char kOneFAQ[] = R"([["question","answer"],["Open?","Mon-Sat"]])";

TEST_F(ProductsPage, EmptyShopShowsItsCardsAndForms) {
  const std::string b = Page();
  for (const char* want : {"<h1>Products</h1>", "Your file: <code class=\"path\">", "products.xlsx</code>", "Not read yet.",
                           " Edit the file on your computer and save it; the shop reads it again by itself. Stock is "
                           "written back into it after each order.",
                           "action=\"/products/reload\"", ">I updated my file</button>", "action=\"/products/upload\"",
                           "enctype=\"multipart/form-data\"", "name=\"file\"", ">Replace with another file</button>",
                           "<code>HONEY-01.jpg</code>", "No products yet.", "<th>Photo</th><th>Name</th><th>Type</th>",
                           "aria-current=\"page\">Products</a>"}) {
    EXPECT_THAT(b, HasSubstr(want));
  }
  EXPECT_THAT(b, HasSubstr("<code class=\"path\">" + dir_.str("images") + "</code>"));
  // A shop without a workbook is not in error; the warning box appears once a read has failed, as
  // the reload test shows.
  EXPECT_THAT(b, Not(HasSubstr("class=\"warn\"")));
}

TEST_F(ProductsPage, GoodUploadReplacesTheFileAndReadsIt) {
  const std::string src = dir_.str("mine.xlsx");
  Book(src, kTwoProducts, kOneFAQ);
  // The extension is compared without regard to case.
  EXPECT_EQ(Upload("MINE.XLSX", ReadAll(src)),
            "Read 2 products and 1 questions. Your file is kept at " + dir_.str("products.xlsx") + ".");
  // The upload is kept byte for byte, not written out again from the parsed rows. Comparing inside
  // EXPECT_TRUE keeps two binary files out of the failure output.
  EXPECT_TRUE(ReadAll(dir_.str("products.xlsx")) == ReadAll(src));
  // The upload is stored under this name, read as a trial and then renamed to products.xlsx, so
  // nothing is left here after a success.
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx.upload")));
  EXPECT_THAT(Names(), ::testing::ElementsAre("Honey=9.500000", "Soap=3.000000"));

  const std::string b = Page();
  EXPECT_THAT(b, HasSubstr("Read at " + file_->Status().Loaded + ": 2 rows, 1 question."));
  EXPECT_THAT(b, HasSubstr("<b>Honey</b><br><span class=\"muted\">HONEY-01 · Raw honey</span>"));
  // Each value names its column, for the phone layout where no header shows.
  EXPECT_THAT(b, HasSubstr("<td>product</td><td class=\"num\" data-label=\"Price (INR)\">9.50</td>"
                           "<td class=\"num\" data-label=\"Stock\">20</td>"));
  EXPECT_THAT(b, HasSubstr("<span class=\"muted\">none</span>")) << "no photo yet";
  EXPECT_THAT(b, HasSubstr("action=\"/products/HONEY-01/photo\""));
}

TEST_F(ProductsPage, RefusedUploadsChangeNothing) {
  Book(dir_.str("products.xlsx"), kTwoProducts);
  // A good file is read first so that the refusals below have rows and bytes they could damage.
  ASSERT_FALSE(file_->Load());
  const std::string realBytes = ReadAll(dir_.str("products.xlsx"));
  const std::vector<std::string> before = Names();

  const std::string bad = dir_.str("bad.xlsx");
  // A bad price after a blank row (rows are counted among the non-blank ones).
  Book(bad, R"([["name","price"],["Tea",2],[],["Jam","abc"]])");
  // Without a sheet named Products the first one is read; an empty one is none.
  const std::string noSheet = dir_.str("nosheet.xlsx");
  // This sheet is named Notes and has no rows at all, so the fallback to the first sheet finds
  // nothing either.
  Book(noSheet, "[]", "", "Notes");

  struct Case {
    std::string name, filename, bytes, msg;
  };
  // The file name is judged before the content: old.xls holds the workbook with the bad price, yet
  // the answer is about the extension. In that workbook Jam is on the fourth line but is reported
  // as row 3, after the header and Tea. An empty msg means that just the start of the answer is
  // checked.
  const Case cases[] = {
      {"csv", "list.csv", "name,price\nTea,2\n", "Use an Excel .xlsx file."},
      {"xls", "old.xls", ReadAll(bad), "Use an Excel .xlsx file."},
      {"bad price after blank row", "bad.xlsx", ReadAll(bad),
       "That file did not read: Products row 3: price \"abc\" is not a number"},
      {"no Products sheet", "nosheet.xlsx", ReadAll(noSheet), "That file did not read: the Products sheet has no products"},
      {"not a workbook", "fake.xlsx", "just text", ""},
  };
  for (const Case& c : cases) {
    std::string msg = Upload(c.filename, c.bytes);
    if (c.msg.empty()) {
      EXPECT_THAT(msg, ::testing::StartsWith("That file did not read: ")) << c.name;
    } else {
      EXPECT_EQ(msg, c.msg) << c.name;
    }
    // Tea is a good row ahead of the bad one in bad.xlsx, so this also shows that a failed trial
    // leaves none of its rows in the store.
    EXPECT_EQ(Names(), before) << c.name;
    EXPECT_TRUE(ReadAll(dir_.str("products.xlsx")) == realBytes) << c.name;
    EXPECT_FALSE(fs::exists(dir_.str("products.xlsx.upload"))) << c.name;
  }
  // A form without a part named "file" is answered as if nothing had been chosen.
  EXPECT_EQ(Post("/products/upload", {{"other", "", "", "x"}}), "Choose your Excel file first.");
}

TEST_F(ProductsPage, WorkbookOverTheLimitIsRefusedBeforeAnythingIsStored) {
  // One byte over the limit in the file alone; the multipart framing adds a little more.
  std::string big(kShopFileBodyLimit + 1, 'x');
  // Uses Do() because the answer is a plain 413, not the redirect with a message that Post()
  // expects.
  base::HttpResponse r = Do("POST", "/products/upload", {{"file", "big.xlsx", "", big}});
  EXPECT_EQ(r.Status, 413);
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx.upload")));
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx")));
}

TEST_F(ProductsPage, FailedTrialWithoutProductsLeavesTheStoreEmpty) {
  const std::string bad = dir_.str("bad.xlsx");
  Book(bad, R"([["name","price"],["Tea",2],["Jam","x"]])");
  EXPECT_EQ(Upload("bad.xlsx", ReadAll(bad)), "That file did not read: Products row 3: price \"x\" is not a number");
  // Tea parsed before Jam failed, and here there is no earlier workbook to go back to, so the
  // store has to end up empty again.
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx")));
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx.upload")));
}

TEST_F(ProductsPage, WizardUploadGoesOnToPaymentOrBackToItsStep) {
  const std::string good = dir_.str("good.xlsx");
  Book(good, kTwoProducts);
  // Same handler and same text as on the products page; only the target differs. The good workbook
  // goes on to step 3, the .csv below returns to step 2.
  EXPECT_EQ(Upload("good.xlsx", ReadAll(good), "/setup/2", "/setup/3"),
            "Read 2 products and 0 questions. Your file is kept at " + dir_.str("products.xlsx") + ".");
  EXPECT_EQ(Upload("good.csv", "x", "/setup/2", "/setup/2"), "Use an Excel .xlsx file.");
}

TEST_F(ProductsPage, FileThatCannotBeReplacedKeepsTheUploadCopy) {
  // Makes the rename of the uploaded copy onto products.xlsx fail, as when another program holds
  // the workbook open.
  vendara_test::FailingEnv env(vendara_test::FsOp::kRename, 1, "products.xlsx.upload");
  // Restarts the server so that the handlers work through the failing Env, over the same store and
  // shop file.
  Start(&env);
  const std::string good = dir_.str("good.xlsx");
  Book(good, kTwoProducts);
  std::string msg = Upload("good.xlsx", ReadAll(good));
  // Proves that the planned failure was reached, so the message below is not due to some other
  // error.
  EXPECT_TRUE(env.Fired());
  EXPECT_THAT(msg, ::testing::StartsWith("Could not save the file (is products.xlsx open in Excel?): rename "));
  EXPECT_TRUE(fs::exists(dir_.str("products.xlsx.upload")));
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx")));
  // The trial reads into the store before the rename, so the two products are there although the
  // workbook is not in place. The .upload copy keeps the owner's bytes.
  EXPECT_EQ(Names().size(), 2u) << "the store keeps what the trial read";
}

TEST_F(ProductsPage, ReloadReportsTheReadOrItsError) {
  // There is no workbook yet, so the first reload has to report a failure.
  std::string msg = Post("/products/reload", {});
  EXPECT_THAT(msg, ::testing::StartsWith("Not read: "));
  Book(dir_.str("products.xlsx"), kTwoProducts, kOneFAQ);
  EXPECT_EQ(Post("/products/reload", {}), "Read 2 products and 1 questions.");
  Book(dir_.str("products.xlsx"), R"([["name","price"],["Tea","zero"]])");
  EXPECT_EQ(Post("/products/reload", {}), "Not read: Products row 2: price \"zero\" is not a number");
  // The error of the last read stays on the page after the redirect's message is gone, with its
  // quotes escaped.
  EXPECT_THAT(Page(), HasSubstr("<div class=\"warn\" id=\"file-error\">Products row 2: price &#34;zero&#34; is not a "
                                "number</div>"));
}

TEST_F(ProductsPage, RowsOfTheOtherKindAreCountedAsIgnored) {
  // The flag is true for a services shop, and the line then counts product rows. Zero rows give no
  // line, and one row takes the singular noun and verb.
  EXPECT_EQ(ignoredLine(0, false), "");
  EXPECT_EQ(ignoredLine(1, false), "1 service row in your Excel is ignored in a products shop.");
  EXPECT_EQ(ignoredLine(2, false), "2 service rows in your Excel are ignored in a products shop.");
  EXPECT_EQ(ignoredLine(3, true), "3 product rows in your Excel are ignored in a services shop.");

  Book(dir_.str("products.xlsx"),
       R"([["name","price","type","minutes"],["Honey",9,"product",0],["Cut",20,"service",30],["Dye",40,"service",60]])");
  // All three rows are read whatever the shop sells; the page picks out the kind it shows and
  // counts the rest.
  ASSERT_FALSE(file_->Load());
  std::string b = Page();
  EXPECT_THAT(b, HasSubstr("2 service rows in your Excel are ignored in a products shop."));
  EXPECT_THAT(b, Not(HasSubstr("<b>Cut</b>")));

  // Only the setting changes and the file is not read again, yet the next page shows the other
  // kind and the other count.
  ASSERT_FALSE(store_->Set("sells", "services"));
  b = Page();
  EXPECT_THAT(b, HasSubstr("<h1>Services</h1>"));
  EXPECT_THAT(b, HasSubstr("1 product row in your Excel is ignored in a services shop."));
  EXPECT_THAT(b, HasSubstr("<td>service</td>"));
  EXPECT_THAT(b, HasSubstr("<input type=\"hidden\" name=\"name\" value=\"Cut\">"));
  EXPECT_THAT(b, HasSubstr("name=\"price\" value=\"20.00\""));
  EXPECT_THAT(b, HasSubstr("name=\"minutes\" value=\"30\""));
}

TEST_F(ProductsPage, ServicePriceAndLengthAreWrittenToTheFile) {
  ASSERT_FALSE(store_->Set("sells", "services"));
  EXPECT_EQ(Post("/products/service", {}, "/products", "name=Cut&price=abc&minutes=30"), "The price must be a number.");
  // Number parsers commonly accept "nan", so it is tested apart from plain text.
  EXPECT_EQ(Post("/products/service", {}, "/products", "name=Cut&price=nan&minutes=30"), "The price must be a number.");
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx"))) << "a refused price writes nothing";

  // The form value decodes to " 12,50 ": the spaces around it are dropped and the decimal comma is
  // read as a point, giving 12.5.
  EXPECT_EQ(Post("/products/service", {}, "/products", "name=Cut&price=+12%2C50+&minutes=45"), "Cut saved.");
  auto all = store_->Products();
  ASSERT_TRUE(all.ok());
  // The store was empty before, so saving a name it does not know adds the service instead of
  // failing.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "Cut");
  EXPECT_DOUBLE_EQ((*all)[0].Price, 12.5);
  EXPECT_EQ((*all)[0].Minutes, 45);
  EXPECT_EQ((*all)[0].Kind, "service");
  // openpyxl reads the row back from the file.
  std::string out = testpeers::Python(dir_.str(), "wb = openpyxl.load_workbook(" +
                                                      base::Json(dir_.str("products.xlsx")).dump() +
                                                      ")\nws = wb['Products']\nh = [c.value for c in ws[1]]\n"
                                                      "r = [c.value for c in ws[2]]\nd = dict(zip(h, r))\n"
                                                      "print(d['name'], d['price'], d['minutes'])\n");
  EXPECT_EQ(out, "Cut 12.5 45\n");
  // Minutes that do not parse count as 0.
  EXPECT_EQ(Post("/products/service", {}, "/products", "name=Trim&price=10&minutes=soon"), "Trim saved.");
  auto trim = store_->Products().value_or({});
  ASSERT_EQ(trim.size(), 2u);
  EXPECT_EQ(trim[1].Name, "Trim");
  EXPECT_EQ(trim[1].Minutes, 0);
}

// A price below zero is no price: the workbook read and the service form
// refuse it with their own "not a number" texts and change nothing, while
// stock keeps its sign.
TEST_F(ProductsPage, NegativePricesAreRefusedAndChangeNothing) {
  Book(dir_.str("products.xlsx"), R"([["name","price","stock","type","minutes"],["Honey",9.5,-3],["Cut",20,0,"service",30]])");
  ASSERT_EQ(Post("/products/reload", {}), "Read 2 products and 0 questions.");
  for (const Product& p : store_->Products().value_or({})) {
    if (p.Name == "Honey") {
      EXPECT_EQ(p.Stock, -3) << "stock keeps its sign";
    }
  }
  const std::vector<std::string> before = Names();
  const std::string bookBefore = ReadAll(dir_.str("products.xlsx"));

  struct Case {
    const char* cell;   // the price cell as openpyxl writes it
    const char* shown;  // the quoted text in the message
  } cases[] = {{"-10", "-10"}, {"\"-0,5\"", "-0,5"}, {"\"-1e3\"", "-1e3"}};
  // The cell text goes into the JSON unquoted or quoted, so -10 becomes a number cell while "-0,5"
  // and "-1e3" become text cells. Jam is row 3 in each workbook, since the blank line is not
  // counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Book(dir_.str("bad.xlsx"), std::string(R"([["name","price"],["Honey",9.5],[],["Jam",)") + c.cell + "]]");
    EXPECT_EQ(Upload("bad.xlsx", ReadAll(dir_.str("bad.xlsx"))),
              std::string("That file did not read: Products row 3: price \"") + c.shown + "\" is not a number");
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(ReadAll(dir_.str("products.xlsx")), bookBefore);
  }
  // -0 is a price of nothing, shown as 0.00, never -0.00.
  Book(dir_.str("zero.xlsx"), R"([["name","price"],["Free bag","-0"]])");
  // Minus zero is not below zero, so it passes the check. The sign has to be gone by the time the
  // page prints the price.
  EXPECT_THAT(Upload("zero.xlsx", ReadAll(dir_.str("zero.xlsx"))), ::testing::StartsWith("Read 1 products"));
  EXPECT_THAT(Page(), HasSubstr("data-label=\"Price (INR)\">0.00</td>"));
  Book(dir_.str("products.xlsx"), R"([["name","price","stock","type","minutes"],["Honey",9.5,-3],["Cut",20,0,"service",30]])");
  // The Free bag upload replaced both the workbook and the rows, so the first set is read in again
  // to make `before` hold for the form checks.
  ASSERT_EQ(Post("/products/reload", {}), "Read 2 products and 0 questions.");
  // Taken afresh because the workbook was saved again and its bytes need not equal bookBefore.
  const std::string bookNow = ReadAll(dir_.str("products.xlsx"));

  ASSERT_FALSE(store_->Set("sells", "services"));
  // Decoded, these are "-5", "-0,01" and " -1": a whole number, a decimal comma close to zero and
  // a space before the sign.
  for (const char* price : {"-5", "-0%2C01", "+-1"}) {
    EXPECT_EQ(Post("/products/service", {}, "/products", std::string("name=Cut&price=") + price + "&minutes=30"),
              "The price must be a number.")
        << price;
    EXPECT_EQ(Names(), before) << price;
    EXPECT_EQ(ReadAll(dir_.str("products.xlsx")), bookNow) << "a refused price writes nothing";
  }
}

TEST_F(ProductsPage, PhotoUploadReplacesOlderPhotosAndIsServed) {
  const std::string images = dir_.str("images");
  fs::create_directories(images);
  // An older photo with another extension. Were it left in place, the SKU would have both a .jpg
  // and a .png.
  std::ofstream(images + "/HONEY-01.jpg") << formats::samples::Jpeg(4, 4);
  const std::string png = formats::samples::Png(6, 6);
  // The stored name comes from the SKU and the lower-cased extension, so "Photo.PNG" becomes
  // HONEY-01.png. The catalogue is still empty here: a photo can be saved before its product is
  // read.
  EXPECT_EQ(PostPhoto("HONEY-01", "Photo.PNG", png), "Photo saved for HONEY-01.");
  EXPECT_EQ(Tree(images), (std::set<std::string>{"HONEY-01.png:" + std::to_string(png.size())}));

  base::HttpResponse r = Do("GET", "/products/HONEY-01/photo");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.Body, png);
  // Names are matched without regard to case.
  EXPECT_EQ(Do("GET", "/products/honey-01/photo").Status, 200);

  base::HttpResponse none = Do("GET", "/products/NOPE/photo");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Body, "404 page not found\n");

  // The page draws photos beside products, so the workbook has to be read before the image tag can
  // appear.
  Book(dir_.str("products.xlsx"), kTwoProducts);
  ASSERT_FALSE(file_->Load());
  EXPECT_THAT(Page(), HasSubstr("<img src=\"/products/HONEY-01/photo\" alt=\"\" width=\"64\" height=\"64\">"));
}

// The photo of a SKU in any letters is served, as the commerce endpoint
// advertises it; SKUs with path characters are never looked up.
TEST_F(ProductsPage, PhotoOfAnySkuTheCatalogueHoldsIsServed) {
  const std::string images = dir_.str("images");
  fs::create_directories(images);
  const std::string png = formats::samples::Png(3, 3);
  std::ofstream(images + "/CAF\xc3\x89-1.png") << png;
  std::ofstream(images + "/\xe0\xa4\x9a\xe0\xa4\xbe\xe0\xa4\xaf.png") << png;  // चाय
  std::ofstream(images + "/Tea 01.png") << png;
  // The second request spells the name in small letters, with %C3%A9 for the stored \xc3\x89, so
  // matching without regard to case reaches beyond ASCII. The others cover a non-Latin script and
  // a space.
  for (const char* sku : {"CAF%C3%89-1", "caf%C3%A9-1", "%E0%A4%9A%E0%A4%BE%E0%A4%AF", "Tea%2001"}) {
    base::HttpResponse r = Do("GET", std::string("/products/") + sku + "/photo");
    EXPECT_EQ(r.Status, 200) << sku;
    EXPECT_EQ(r.Body, png) << sku;
  }
  // Lies one level above the images folder, so a lookup that followed "../secret" would find a
  // real photo and answer 200 instead of 404.
  std::ofstream(dir_.str("secret.png")) << png;
  // Covers slashes, a backslash, a NUL, dot names and a tab. The NUL case begins with a stored
  // name, so cutting the text at the NUL would wrongly serve that photo.
  for (const char* sku : {"..%2Fsecret", "images%2F..%2Fsecret", "CAF%C3%89-1%00", "a%5Cb", "%2E%2E", "%2E", "%09"}) {
    EXPECT_EQ(Do("GET", std::string("/products/") + sku + "/photo").Status, 404) << sku;
  }
}

TEST_F(ProductsPage, RefusedPhotosKeepTheOldOne) {
  const std::string images = dir_.str("images");
  ASSERT_EQ(PostPhoto("SKU1", "a.jpg", formats::samples::Jpeg(4, 4)), "Photo saved for SKU1.");
  const auto before = Tree(images);
  std::string broken = formats::samples::Png(40, 40);
  broken.resize(broken.size() / 2);  // the header reads, the pixels do not
  struct Case {
    std::string name, filename, bytes, msg;
  };
  // "hello" has an accepted extension, so the content is checked as well as the name.
  const Case cases[] = {
      {"gif", "anim.gif", formats::samples::kGif, "Could not save the photo: use a .jpg, .png or .webp photo"},
      {"text as jpg", "a.jpg", "hello", "Could not save the photo: that file is not a photo we can read"},
      {"broken pixels", "a.png", broken, "Could not save the photo: that file is not a photo we can read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostPhoto("SKU1", c.filename, c.bytes), c.msg) << c.name;
    // The old photo is still there at its old size, and no half-written file has been left beside
    // it.
    EXPECT_EQ(Tree(images), before) << c.name;
  }
  EXPECT_EQ(Post("/products/SKU1/photo", {{"other", "", "", "x"}}), "Choose a photo first.");
  EXPECT_EQ(Tree(images), before);
}

TEST_F(ProductsPage, PhotoOverTheLimitIsRefusedBeforeAnythingIsStored) {
  // A real PNG padded with zero bytes, so its start is that of a valid photo and the size is what
  // gets it refused.
  std::string big = formats::samples::Png(4, 4);
  big.resize(kPhotoBodyLimit + 1, '\0');
  base::HttpResponse r = Do("POST", "/products/BIG/photo", {{"photo", "big.png", "image/png", big}});
  EXPECT_EQ(r.Status, 413);
  EXPECT_FALSE(fs::exists(dir_.str("images")));
  // Just under the route limit but over the photo cap: refused by the store.
  big.resize(kMaxPhotoBytes + 1);
  EXPECT_THAT(PostPhoto("BIG", "big.png", big), ::testing::StartsWith("Could not save the photo: "));
  // Tree() gives an empty set for a missing folder too, so it does not matter whether the refused
  // save had created it.
  EXPECT_TRUE(Tree(dir_.str("images")).empty());
}

TEST_F(ProductsPage, SkuThatLeavesThePhotoFolderChangesNothing) {
  // Creates the images folder before the snapshot is taken, so that its appearance is not mistaken
  // for a stray write.
  ASSERT_EQ(PostPhoto("OK-1", "a.png", formats::samples::Png(2, 2)), "Photo saved for OK-1.");
  std::ofstream(dir_.str("secret.png")) << formats::samples::Png(3, 3);
  // Covers the whole temp folder, since a SKU that climbs out would write beside images, not in
  // it. The last SKU in the list points at secret.png itself.
  const auto before = Tree(dir_.str());
  const std::string png = formats::samples::Png(5, 5);
  for (const char* sku : {"..%2Fevil", "..%2F..%2Fevil", "a%2Fb", "%2E%2E", "a%5Cb", "..%2Fsecret"}) {
    std::string msg = PostPhoto(sku, "x.png", png);
    // The message quotes the product ID in the middle; only the text before and after it is fixed
    // here.
    EXPECT_THAT(msg, ::testing::StartsWith("Could not save the photo: product ID ")) << sku;
    EXPECT_THAT(msg, ::testing::EndsWith(" cannot be used as a file name")) << sku;
    EXPECT_EQ(Tree(dir_.str()), before) << sku;
  }
  // Reading is refused as well, with the same 404 as for an unknown SKU; the first of these points
  // at a file that does exist.
  for (const char* sku : {"..%2Fsecret", "..%2F..%2Fetc%2Fpasswd", "%2E%2E"}) {
    EXPECT_EQ(Do("GET", std::string("/products/") + sku + "/photo").Status, 404) << sku;
  }
}

TEST_F(ProductsPage, CustomerTextIsEscaped) {
  Book(dir_.str("products.xlsx"),
       R"([["name","price","stock","sku","description"],["<img src=x onerror=alert(1)>",1,1,"X1","</script><b>"]])");
  ASSERT_FALSE(file_->Load());
  const std::string b = Page();
  // Checked both ways: the raw markup must be absent and its escaped form present, so a page that
  // merely dropped the text would fail too.
  EXPECT_THAT(b, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(b, Not(HasSubstr("</script><b>")));
  EXPECT_THAT(b, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(b, HasSubstr("&lt;/script&gt;&lt;b&gt;"));

  // The feedback line is taken from the URL, so any link can set it and it needs the same escaping
  // as the catalogue's texts.
  base::HttpResponse r = Do("GET", "/products?msg=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_THAT(r.Body, HasSubstr("<div class=\"msg\" role=\"status\">&lt;script&gt;alert(1)&lt;/script&gt;</div>"));
}

}  // namespace
}  // namespace shop::console
