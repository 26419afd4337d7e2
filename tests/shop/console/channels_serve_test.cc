// The chat channels forms and start over in the real program: `vendara
// serve` with its stored WhatsApp client and the Telegram Bot API
// stand-in, driven over HTTP as the owner's browser would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "base/os/process.h"
#include "base/strings.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vendara_test::eventually;

// The test starts the real server against a prepared database and watches it only from outside.
// SetUp works in a fixed order: data folder, Telegram API stub, settings, then the server, since
// the stub's address has to be stored before the program starts. The port the server reports goes
// into base_, which Do uses for its requests. Post builds on Do and reads the feedback out of a
// redirect, while setting opens the database file itself to see what was really saved.
constexpr const char kToken[] = "424242:ServeSecretPart";

class ServedChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "shop");
    httptest::StartBotApiStub({kToken}, &api_, &apiURL_);
    {
      // The enclosing block drops this handle before the server process is started on the same
      // file.
      auto s = OpenTestStore(db());
      ASSERT_TRUE(s.ok()) << s.error().message();
      // Set hands back an error that tests true on failure, so ASSERT_FALSE demands that the write
      // worked.
      ASSERT_FALSE((*s)->Set("telegram_api", apiURL_));
      ASSERT_FALSE((*s)->Set("shop_name", "Corner Shop"));
      ASSERT_FALSE((*s)->Set("setup_done", "1"));
    }
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The environment
    // points the home, config and binary folders into the temporary folder, which keeps the run
    // away from the user's own files.
    vendara_ = std::make_unique<vendara_test::Vendara>(
        std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--db", db()},
        std::vector<std::string>{"VENDARA_BIN_DIR=" + dir_.str("bin"), "XDG_CONFIG_HOME=" + dir_.str("cfg"),
                                 "HOME=" + dir_.str(), "VENDARA_MODELS="},
        dir_.str());
    ASSERT_TRUE(vendara_->proc) << vendara_->startError;
    const int port = vendara_->waitPort();
    ASSERT_NE(port, 0) << vendara_->Err();
    base_ = "http://127.0.0.1:" + std::to_string(port);
  }
  std::string db() const { return dir_.str("shop/vendara.db"); }
  std::string shopDir() const { return dir_.str("shop"); }

  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "") {
    // Redirects stay unfollowed because Post has to see the 303 and its Location header itself.
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // A failed request is recorded as a test failure and yields an empty response, so callers can
    // go on without a null check.
    return res.ok() ? *res : base::HttpResponse{};
  }

  // The feedback line of a form's 303, after checking where it goes.
  std::string Post(const std::string& path, const std::string& form, const std::string& to) {
    // The form text goes out as it is, so callers must pass it already URL-encoded.
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << r.Body;
    const std::string loc = r.Headers.Get("Location");
    EXPECT_THAT(loc, StartsWith(to + "?msg=")) << loc;
    const size_t q = loc.find('?');
    // For "/settings?msg=Telegram+saved." the part after the question mark is parsed as a query,
    // which gives "Telegram saved.".
    return q == std::string::npos ? "" : base::ParseQuery(loc.substr(q + 1)).Get("msg");
  }

  // Each call opens the file anew, so the answer is what the server wrote to disk. A failed open
  // gives a text starting with "error: ", which matches none of the expected values.
  std::string setting(const std::string& key) {
    auto s = OpenTestStore(db());
    return s.ok() ? (*s)->Get(key) : "error: " + s.error().message();
  }

  // Members are destroyed in reverse order, so the server object goes before the API stub, and the
  // folder that both rely on goes last.
  vendara_test::TempDir dir_{"vendara_chs_"};
  std::unique_ptr<base::Process> api_;
  std::string apiURL_;
  std::unique_ptr<vendara_test::Vendara> vendara_;
  std::string base_;
};

TEST_F(ServedChannels, PairTelegramThenClearAndResetWithDisconnect) {
  // WhatsApp: the stored client pairs with a scripted code.
  fs::create_directories(fs::path(shopDir()) / "wacli" / "shop1");
  // The script must be on disk before the form is posted. The unnamed stream closes at the end of
  // this statement, which flushes the file.
  std::ofstream(fs::path(shopDir()) / "wacli" / "shop1" / "pair.json") << R"({"codes":["2@served-code"],"result":"wait"})";
  EXPECT_EQ(Post("/channels/whatsapp?ret=setup", "account=shop1", "/setup/4"),
            "Getting a pairing code. Open WhatsApp on the spare phone and get ready to scan.");
  EXPECT_EQ(setting("wa_accounts"), "shop1");
  base::HttpResponse png;
  // Pairing runs in the background, so the image is polled for until the code has arrived.
  ASSERT_TRUE(eventually(
      [&] {
        png = Do("GET", "/channels/whatsapp/shop1/qr.png");
        return png.Status == 200;
      },
      std::chrono::seconds(15)))
      << vendara_->Err();
  EXPECT_EQ(png.Headers.Get("Cache-Control"), "no-store");
  const std::string pngPath = dir_.str("qr.png");
  std::ofstream(pngPath, std::ios::binary) << png.Body;
  auto read = testshell::RunShell("zbarimg --raw -q -Sbinary " + pngPath + " 2>/dev/null");
  EXPECT_EQ(base::TrimSpace(read.output), "2@served-code");

  // Telegram: the saved token starts a bot that asks the API who it is.
  EXPECT_EQ(Post("/channels/telegram", std::string("token=") + kToken, "/settings"), "Telegram saved.");
  EXPECT_EQ(setting("telegram_token"), kToken);
  // This log line shows that the bot got an answer from the stub, whose address came from the
  // telegram_api setting.
  EXPECT_TRUE(vendara_->waitErr("telegram: connected as", std::chrono::seconds(15))) << vendara_->Err();

  // Clear keeps the channels; its backup folder holds the database.
  std::string msg = Post("/start-over/clear", "confirm=corner+shop", "/orders");
  ASSERT_THAT(msg, StartsWith("Test orders, customers and chats are cleared. Backup: " + shopDir() + "/backups/"));
  // The folder is everything after the first ": " in the message, which is why the start of the
  // text is asserted first.
  const std::string folder = msg.substr(msg.find(": ") + 2);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "vendara.db"));
  EXPECT_EQ(setting("wa_accounts"), "shop1");

  // Reset with disconnect: the setup wizard again, the channels gone.
  msg = Post("/start-over/reset", "confirm=CLEAR&disconnect=on", "/setup/1");
  EXPECT_THAT(msg, StartsWith("The old shop is deleted. Set up your new shop. Backup of the old one: "));
  EXPECT_EQ(Do("GET", "/").Headers.Get("Location"), "/setup/1");
  EXPECT_EQ(setting("wa_accounts"), "");
  EXPECT_EQ(setting("telegram_token"), "");
  // Disconnecting deletes the client's folder too, whereas removing a single number in the
  // settings leaves it in place.
  EXPECT_FALSE(fs::exists(fs::path(shopDir()) / "wacli" / "shop1"));
  EXPECT_EQ(Do("GET", "/channels/whatsapp/shop1/qr.png").Status, 404);
  // Only the model server is left as a child: the WhatsApp client's
  // processes ended with their channel.
  EXPECT_TRUE(eventually([&] { return vendara_test::childrenOf(vendara_->proc->Pid()).size() <= 1; },
                         std::chrono::seconds(10)));
  // Only the part after the colon is searched for. Standing last, the check covers the output of
  // every step above.
  EXPECT_THAT(vendara_->Err(), Not(HasSubstr("ServeSecretPart")));
}

}  // namespace
}  // namespace shop::console
