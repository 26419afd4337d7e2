// The terminal chat: the terminal channel's printing, and the real program
// talking to the model-server stand-in line by line.
#include "shop/app/chat.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "shop/store/db.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

TEST(TermChannel, PrintsRepliesLineByLine) {
  struct Case {
    const char* name;
    std::string text, image;  // image empty: Send
    std::string want;
  };
  // Text is split at each newline and every piece gets the prefix: "a\nb\n" gives "a", "b" and an
  // empty third line, and empty text still gives one line. In an image path backslashes are
  // printed as forward slashes.
  const Case cases[] = {
      {"one line", "Hello", "", "shop> Hello\n"},
      {"several lines", "a\nb\n", "", "shop> a\nshop> b\nshop> \n"},
      {"empty text", "", "", "shop> \n"},
      {"image with caption", "Your invoice", "receipts/r-1.png", "shop> Your invoice\nshop> [image] receipts/r-1.png\n"},
      {"image without caption", "", "C:\\shop\\images\\HN1.png", "shop> \nshop> [image] C:/shop/images/HN1.png\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    termChannel t(out);
    // The caption is the last argument of SendImage and is printed before the image line, even
    // when it is empty.
    base::Error e = c.image.empty() ? t.Send("+31", c.text) : t.SendImage("+31", c.image, c.text);
    EXPECT_FALSE(e) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
  std::ostringstream out;
  termChannel t(out);
  EXPECT_EQ(t.Account(), "chat");
  EXPECT_EQ(t.Name(), "terminal");
  EXPECT_EQ(t.Status(), "terminal");
  EXPECT_FALSE(t.Start(base::Background(), {}));
  // None of the calls above may print, since the stream carries the conversation only.
  EXPECT_EQ(out.str(), "");
}

// Keeps everything a run leaves behind in one temporary folder. It must live until the test has
// finished looking at the database and the files.
struct ChatRun {
  TempDir dir;
  // The helper, configuration and home folders all point into the temporary folder, so the user's
  // own settings are not touched. VENDARA_MODELS is passed empty, which counts as not set.
  std::vector<std::string> env() const {
    return {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"), "HOME=" + dir.str(),
            "VENDARA_MODELS="};
  }
  std::string db() const { return dir.str("vendara.db"); }
};

// Runs `vendara chat` with `flags` on `input` to its end.
struct chatResult {
  // The program's exit code, or -2 when it could not be started.
  int code;
  std::string out, err;
};
chatResult runChat(const ChatRun& r, std::vector<std::string> flags, const std::string& input) {
  std::vector<std::string> args = {"chat", "--db", r.db()};
  for (auto& f : flags) args.push_back(f);
  vendara_test::Vendara v(args, r.env(), r.dir.str());
  EXPECT_TRUE(v.proc) << v.startError;
  if (!v.proc) return {-2, "", ""};
  EXPECT_FALSE(v.proc->WriteStdin(input));
  // End of input is what ends the chat. Without it the program would keep waiting for a line and
  // exitCode would have nothing to collect. The output is read after the exit, so it is complete.
  v.proc->CloseStdin();
  int code = v.exitCode();
  return {code, v.Out(), v.Err()};
}

// Six lines, of which two reach the bot: the question about honey and the greeting behind a
// byte-order mark. The rest are an empty line, one of blanks, a comment and a voice note whose
// file does not exist.
const char kScript[] =
    "do you have honey?\n"
    "\n"
    "   \t \n"
    "# prices checked on monday\n"
    "\xEF\xBB\xBFhello\n"
    "voice: /nowhere/note-1.ogg\n";

TEST(ChatProgram, ConversationWithTheModel) {
  ChatRun r;
  chatResult res = runChat(r, {"--http", ""}, kScript);
  EXPECT_EQ(res.code, 0) << res.err;
  const std::string& out = res.out;
  EXPECT_EQ(out.find("vendara chat as"), std::string::npos) << "no console, no opening line";
  // Positions are collected first and compared below, to prove the order: the echoed line, the
  // model's call, the reply, then the time taken. The reply and the time are searched from the
  // echo onwards.
  size_t customer = out.find("\ncustomer> do you have honey?\n");
  size_t raw = out.find("      [model: search_product(query=honey)]\n");
  size_t reply = out.find("shop> ", customer);
  size_t time = out.find("      (", customer);
  ASSERT_NE(customer, std::string::npos) << out;
  ASSERT_NE(raw, std::string::npos) << out;
  ASSERT_NE(reply, std::string::npos) << out;
  EXPECT_LT(customer, raw);
  EXPECT_LT(raw, reply);
  EXPECT_LT(reply, time);
  EXPECT_NE(out.find("s)\n", time), std::string::npos);
  // Blank lines are skipped, the comment echoed, the byte-order mark dropped.
  EXPECT_EQ(out.find("customer> \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n# prices checked on monday\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("customer> # prices"), std::string::npos) << out;
  // The reply follows the echo directly, so this greeting produces no diagnostic line in between.
  EXPECT_NE(out.find("\ncustomer> hello\nshop> "), std::string::npos) << out;
  // A voice line names the file and the failure; nothing reaches the bot.
  size_t voice = out.find("\ncustomer> [voice note note-1.ogg]\n      [voice: ");
  ASSERT_NE(voice, std::string::npos) << out;
  // The echo takes the first 35 characters of the match, so offset 40 lies in the indentation of
  // the line after it. The voice note ends the script, so a later "(" could only belong to this
  // line or what follows it.
  EXPECT_EQ(out.find("(", voice + 40), std::string::npos) << "no time line for a voice line";
  EXPECT_EQ(res.err.find("model:"), std::string::npos) << res.err;

  auto s = OpenTestStore(r.db());
  ASSERT_TRUE(s.ok());
  auto log = (*s)->ChatLog(20);
  ASSERT_TRUE(log.ok());
  int in = 0;
  for (auto& row : *log) {
    if (row.Direction == "in") {
      ++in;
      // The number used when no --phone flag is given.
      EXPECT_EQ(row.Phone, "+31600000001");
    }
  }
  EXPECT_EQ(in, 2) << "the comment, blank and voice lines never reach the bot";
  // No order was placed, so no export was written.
  EXPECT_FALSE(fs::exists(r.dir.path() / "orders.csv"));
}

TEST(ChatProgram, QuietHidesTheDiagnosticLines) {
  ChatRun r;
  chatResult res = runChat(r, {"--http", "", "--quiet", "--phone", "+31611111111", "--name", "Ravi Das"},
                           "do you have honey?\n");
  EXPECT_EQ(res.code, 0) << res.err;
  std::istringstream lines(res.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Four shapes are allowed: blank, echo, reply and time line. A "[model: ...]" line has the
    // same six-space indent but no "(" after it, so it fails. back() is reached only after a
    // prefix has matched, hence not on an empty line.
    bool allowed = line.empty() || line.rfind("customer> ", 0) == 0 || line.rfind("shop> ", 0) == 0 ||
                   (line.rfind("      (", 0) == 0 && line.back() == ')');
    EXPECT_TRUE(allowed) << "unexpected line: " << line;
  }
  EXPECT_NE(res.out.find("customer> do you have honey?"), std::string::npos);
  auto s = OpenTestStore(r.db());
  ASSERT_TRUE(s.ok());
  auto log = (*s)->ChatLog(5);
  ASSERT_TRUE(log.ok());
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->back().Phone, "+31611111111");
}

TEST(ChatProgram, MissingModelHandsEveryModelMessageOver) {
  ChatRun r;
  {
    // The inner block closes the store again before the program opens the same database.
    auto s = OpenTestStore(r.db());
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Set("model_path", r.dir.str("gone/none.gguf")));
  }
  chatResult res = runChat(r, {"--http", ""}, "do you have honey?\n");
  EXPECT_EQ(res.code, 0) << res.err;
  // The reason goes to the error stream at start. The chat still runs and exits with 0, and the
  // customer gets the fixed reply below.
  EXPECT_NE(res.err.find("model: model file "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("(customers are handed to you until the model starts)\n"), std::string::npos) << res.err;
  EXPECT_NE(res.out.find("shop> Thanks for your message. The shop will reply shortly.\n"), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("      [model error: model file "), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("search_product("), std::string::npos) << "no tool ran: " << res.out;
  auto s = OpenTestStore(r.db());
  ASSERT_TRUE(s.ok());
  auto h = (*s)->Handoffs();
  ASSERT_TRUE(h.ok());
  // One message makes exactly one handoff, even though the model failed both at start and for the
  // message.
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].Reason, "model made no tool call");
}

TEST(ChatProgram, ConsoleBesideTheChatHasAProperURL) {
  ChatRun r;
  // Port 0: the page line shows the address as written; the console's
  // listener is found among the program's sockets.
  vendara_test::Vendara v({"chat", "--db", r.db(), "--http", "127.0.0.1:0", "--name", "Ravi Das"}, r.env(),
                          r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  // Standard input stays open here, so the program keeps running while the console is queried.
  ASSERT_TRUE(v.waitOut("  Type a message, Ctrl-D to quit.\n")) << v.Out() << v.Err();
  EXPECT_NE(v.Out().find("vendara chat as Ravi Das (+31600000001). Owner page: http://localhost:0  Type"),
            std::string::npos)
      << v.Out();
  // The console serves on its own task; it may take a moment to bind.
  const int port = v.waitListener();
  // 0 means that no listening socket turned up.
  ASSERT_NE(port, 0) << v.Err();
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(5)});
  base::HttpRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/health";
  base::Result<base::HttpResponse> got = client.Do(base::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Body, "vendara");
  // The child processes must be noted while the program runs; once it has exited they can no
  // longer be found through it.
  std::vector<pid_t> kids = vendara_test::childrenOf(v.proc->Pid());
  v.proc->CloseStdin();
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  for (pid_t k : kids) EXPECT_FALSE(vendara_test::alive(k)) << "model server " << k << " left behind";
}

TEST(ChatProgram, ConsoleBesideTheChatLogsShopFileAndOrdersFileFailures) {
  ChatRun r;
  {
    auto s = OpenTestStore(r.db());
    ASSERT_TRUE(s.ok()) << s.error().message();
    Product honey;
    honey.Name = "Honey";
    honey.SKU = "HON";
    honey.Price = 5;
    honey.Stock = 10;
    honey.Keywords = "honey";
    ASSERT_FALSE((*s)->UpsertProduct(honey));
    // The order below needs a delivery slot to choose. The row is inserted through the store's
    // database, reached by StorePeer.
    ASSERT_TRUE(shop::StorePeer::DB(**s).Exec("INSERT INTO slots(label) VALUES('Sat 10-12')").ok());
  }
  // A shop file that is no workbook, and an orders.csv that cannot be replaced.
  { std::ofstream(r.dir.str("products.xlsx")) << "not a workbook"; }
  // A file cannot be renamed over a folder, so replacing orders.csv fails whatever the user's
  // rights are.
  fs::create_directory(r.dir.path() / "orders.csv");

  // Four lines take an order all the way: fill the cart, choose the slot, confirm, give the
  // address.
  chatResult res = runChat(r, {"--http", "127.0.0.1:0"}, "add 1 honey\nslot 1\nyes\n12 Main Street, Pune\n");
  EXPECT_EQ(res.code, 0) << res.err;
  // Neither broken file stops the sale: the order is confirmed and the program ends with 0, while
  // both problems appear on the error stream.
  ASSERT_NE(res.out.find("Order 1042 confirmed."), std::string::npos) << res.out;
  EXPECT_NE(res.err.find("products file: cannot open products.xlsx: "), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("orders file: orders.csv not updated"), std::string::npos) << res.err;
  EXPECT_TRUE(fs::is_directory(r.dir.path() / "orders.csv")) << "the failed export leaves what was there";
}

TEST(ChatProgram, SigtermStopsTheModelServer) {
  ChatRun r;
  vendara_test::Vendara v({"chat", "--db", r.db(), "--http", ""}, r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  // Standard input is not closed, so the exit below is due to the signal and not to the end of
  // input.
  ASSERT_FALSE(v.proc->WriteStdin("hello\n"));
  ASSERT_TRUE(v.waitOut("customer> hello\n")) << v.Err();
  std::vector<pid_t> kids = vendara_test::childrenOf(v.proc->Pid());
  // With no child processes the last loop would check nothing and the test would pass for the
  // wrong reason.
  ASSERT_FALSE(kids.empty());
  ::kill(v.proc->Pid(), SIGTERM);
  // Exit code 0 shows that the program handles the signal and shuts down in order; the default
  // action would have killed it.
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  for (pid_t k : kids) EXPECT_FALSE(vendara_test::alive(k)) << "model server " << k << " left behind";
}

}  // namespace
}  // namespace shop::app
