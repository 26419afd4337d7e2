// The chats page through the whole web application's router on a real
// listener: open hand-offs and the chat log, answering a hand-off (the web
// chat customer sees the answer through their own chat routes), closing
// one, replies that cannot be sent, and escaping of customer text.
#include "shop/console/chats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/template/template.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/shop/console/shop_rig.h"
#include "tests/shop/store/store_peer.h"

namespace shop::console {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for the chats page. GoogleTest builds a new one for each test, so every test starts with
// its own rig and sees no hand-offs or log lines from another. Tests write rows straight to the
// store or post forms through the rig, then check both the page and the store.
class ChatsPage : public ::testing::Test {
 protected:
  // The query is appended as given, so a caller passes the leading "?" and escapes the value
  // itself. A wrong status is recorded as a failure but the body is still returned, and the test
  // goes on.
  std::string page(const std::string& query = "") {
    base::HttpResponse r = rig.Get("/chats" + query);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
  }
  // The open hand-offs' ids, newest first.
  std::vector<int64_t> open() {
    std::vector<int64_t> ids;
    auto hs = rig.store->Handoffs();
    EXPECT_TRUE(hs.ok());
    // EXPECT does not stop the function, so this guard keeps a failed read from being
    // dereferenced. The empty list returned then cannot hide the problem, because the failed
    // expectation is already recorded.
    if (hs.ok()) {
      for (const HandoffRow& h : *hs) ids.push_back(h.ID);
    }
    return ids;
  }
  int64_t handoff(const std::string& phone, const std::string& text, const std::string& reason) {
    rig.store->Handoff(phone, text, reason);
    // The new id is read back as the largest one in the table. That is right as long as nothing
    // else adds a hand-off between the two statements, which holds here because the tests add them
    // one at a time.
    return *shop::StorePeer::DB(*rig.store).QueryInt("SELECT MAX(id) FROM handoffs");
  }
  // Answers or closes a hand-off by posting its form. The form is a ready url-encoded body, and
  // the result is the feedback sentence the tests compare, such as "Reply sent." or "Marked
  // done.".
  std::string resolve(int64_t id, const std::string& form) {
    return rig.Post("/handoffs/" + std::to_string(id), form, "/chats");
  }

  console_test::ShopRig rig;
};

TEST_F(ChatsPage, EmptyPageHasItsSections) {
  const std::string html = page();
  for (const char* want : {"<h1>Chats</h1>", "<h2>Waiting for you</h2>",
                           "<p class=\"muted\">Messages the shop was not sure about. Reply by hand.</p>",
                           "<div class=\"card\">Nothing waiting.</div>", "<h2>Recent messages</h2>",
                           "<tr><th>Time</th><th>Customer</th><th></th><th>Message</th></tr>",
                           "aria-current=\"page\">Chats</a>"}) {
    EXPECT_THAT(html, HasSubstr(want));
  }
  // Without feedback to show, the page leaves out the message element altogether instead of
  // rendering an empty one.
  EXPECT_THAT(html, Not(HasSubstr("class=\"msg\"")));
}

TEST_F(ChatsPage, HandOffsShowNewestFirstWithCustomerReasonAndText) {
  const int64_t a = handoff("+15550001", "Do you deliver to Pune?", "faq: no answer");
  const int64_t b = handoff("tg:42", "[voice note]", "voice: no transcript");
  const std::string html = page();
  // The id appears twice in a card: in the element's id, and in the action that decides which
  // hand-off the form closes. Both must name the same row.
  const std::string cardB = fmt::format("<form class=\"card handoff\" id=\"handoff-{}\" method=\"post\" action=\"/handoffs/{}\">", b, b);
  const std::string cardA = fmt::format("<form class=\"card handoff\" id=\"handoff-{}\" method=\"post\" action=\"/handoffs/{}\">", a, a);
  // These must be ASSERTs. find() gives npos, the largest size_t, for a missing string, so the
  // order check below would pass if card A were not on the page at all.
  ASSERT_THAT(html, HasSubstr(cardA));
  ASSERT_THAT(html, HasSubstr(cardB));
  EXPECT_LT(html.find(cardB), html.find(cardA));
  EXPECT_THAT(html, Not(HasSubstr("Nothing waiting.")));
  auto hs = rig.store->Handoffs();
  ASSERT_TRUE(hs.ok());
  // The template writes "+" as &#43;. The store lists the newest first, so back() is the older
  // hand-off, a, whose time and reason belong in this line.
  EXPECT_THAT(html, HasSubstr("<b>&#43;15550001</b> <small>" + hs->back().TS + " - faq: no answer</small>"));
  EXPECT_THAT(html, HasSubstr("<p class=\"said\">Do you deliver to Pune?</p>"));
  EXPECT_THAT(html, HasSubstr("<p class=\"said\">[voice note]</p>"));
  EXPECT_THAT(html, HasSubstr("<input type=\"text\" name=\"text\" placeholder=\"Your reply\""));
  // Both buttons submit the same form. Close is itself named "text" with an empty value, so
  // pressing it adds an empty text after whatever was typed in the field.
  EXPECT_THAT(html, HasSubstr("<button type=\"submit\">Send and close</button> "
                              "<button class=\"ghost\" type=\"submit\" name=\"text\" value=\"\">Close</button>"));
}

TEST_F(ChatsPage, AnswerReachesTheWebChatCustomerAndClosesTheHandOff) {
  // The customer has to exist before an answer can go out: a reply to somebody who never wrote to
  // the shop is refused and leaves the hand-off open.
  rig.webCustomer("asha", "Asha");
  const int64_t voice = handoff("web:asha", "[voice note]", "voice: no transcript");
  // Two open hand-offs from one customer, answered in the opposite order to their arrival, show
  // that an answer closes the hand-off it names and not just the customer's oldest or newest.
  const int64_t text = handoff("web:asha", "Can I pay on delivery?", "faq: no answer");

  // The body decodes to "  Yes, cash is fine. ", with blanks at both ends. The text checked
  // further down has none, so the reply is trimmed before it is sent.
  EXPECT_EQ(resolve(text, "text=++Yes%2C+cash+is+fine.+"), "Reply sent.");
  EXPECT_EQ(resolve(voice, "text=Sorry%2C+please+type+it."), "Reply sent.");
  EXPECT_TRUE(open().empty());
  EXPECT_THAT(page(), HasSubstr("Nothing waiting."));

  // Reads the conversation as the customer sees it, so the answer is checked at the receiving end
  // as well as in the shop's own records below.
  std::vector<base::Json> chat = rig.webChatOf("asha");
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0]["direction"], "out");
  EXPECT_EQ(chat[0]["text"], "Yes, cash is fine.");
  EXPECT_EQ(chat[1]["text"], "Sorry, please type it.");
  EXPECT_THAT(rig.ownerLines(), ElementsAre("out web:asha Yes, cash is fine.", "out web:asha Sorry, please type it."));
  // ... and shows in the page's log as outgoing lines.
  EXPECT_THAT(page(), HasSubstr("<td>web:asha</td><td>out</td><td class=\"text\">Sorry, please type it.</td>"));
}

// Eight answers to one hand-off at once (a double click, a second tab):
// one is sent, the others find the hand-off done and send nothing; an
// answer after that is not sent either.
TEST_F(ChatsPage, ConcurrentAnswersToOneHandOffSendOnce) {
  rig.webCustomer("asha", "Asha");
  const int64_t id = handoff("web:asha", "Can I pay on delivery?", "faq: no answer");
  // The same body is posted eight times at once, so whichever request wins, the text that goes out
  // is the same and the checks below need not know the winner.
  const std::vector<std::string> feedback =
      rig.PostAtOnce("/handoffs/" + std::to_string(id), "text=Yes%2C+cash+is+fine.", 8);
  int sent = 0;
  for (const std::string& f : feedback) {
    if (f == "Reply sent.") {
      ++sent;
    } else {
      // A request that loses the race gets the plain closing sentence and not an error, since the
      // hand-off is done either way.
      EXPECT_EQ(f, "Marked done.");
    }
  }
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(resolve(id, "text=Again%3F"), "Marked done.");
  EXPECT_TRUE(open().empty());
  // Feedback alone could claim one sending while more went out. The owner's lines and the
  // customer's chat are therefore counted too, and each must hold exactly one message.
  EXPECT_THAT(rig.ownerLines(), ElementsAre("out web:asha Yes, cash is fine."));
  EXPECT_EQ(rig.webChatOf("asha").size(), 1u);
}

TEST_F(ChatsPage, CloseWithoutAnswerSendsNothing) {
  rig.webCustomer("asha", "Asha");
  const int64_t a = handoff("web:asha", "hello?", "faq: no answer");
  const int64_t b = handoff("web:asha", "anyone?", "faq: no answer");
  const int64_t c = handoff("web:asha", "still there?", "faq: no answer");
  // "Close" pressed with nothing typed; with a draft typed in the field (the
  // browser sends the field, then the pressed button's empty value); blanks.
  EXPECT_EQ(resolve(a, "text="), "Marked done.");
  // The body carries "a draft" first and an empty text second. The empty value from the button
  // must win, or pressing Close would send the unfinished draft.
  EXPECT_EQ(resolve(b, "text=a+draft&text="), "Marked done.");
  // "+%09+" decodes to a space, a tab and a space. Nothing is left after trimming, so it counts as
  // no answer.
  EXPECT_EQ(resolve(c, "text=+%09+"), "Marked done.");
  EXPECT_TRUE(open().empty());
  EXPECT_TRUE(rig.ownerLines().empty());
  EXPECT_TRUE(rig.webChatOf("asha").empty());
  // An id that names no hand-off, or is no number, is "done" and changes nothing.
  const int64_t d = handoff("web:asha", "last one", "faq: no answer");
  EXPECT_EQ(resolve(999, "text=hi"), "Marked done.");
  EXPECT_EQ(resolve(0, "text=hi"), "Marked done.");
  EXPECT_EQ(rig.Post("/handoffs/x1", "text=hi", "/chats"), "Marked done.");
  EXPECT_THAT(open(), ElementsAre(d));
  EXPECT_TRUE(rig.ownerLines().empty());
}

TEST_F(ChatsPage, FailedAnswerKeepsTheHandOffOpenWithTheReason) {
  // A customer whose channel is not running, one who never wrote, and the
  // daily cap reached for a web chat customer.
  rig.customer("tg:42", "Tom", "42", "telegram", "bot1");
  rig.webCustomer("asha", "Asha");
  struct Case {
    std::string phone, want;
  } cases[] = {
      {"tg:42", "Not sent: telegram account \"bot1\" is not connected"},
      {"+15550009", "Not sent: +15550009 never wrote to the shop; Vendara AI only replies"},
  };
  for (const Case& k : cases) {
    const int64_t id = handoff(k.phone, "help", "faq: no answer");
    EXPECT_EQ(resolve(id, "text=hi"), k.want) << k.phone;
    // Contains is used because failed hand-offs pile up: after the second case the first one is
    // still open as well.
    EXPECT_THAT(open(), testing::Contains(id)) << k.phone;
  }
  // The cap is lowered after the loop so that the first two cases fail for their own reasons. With
  // a cap of 0 even the first message of the day is over the limit. Set returns an error value,
  // and false means it was stored.
  ASSERT_FALSE(rig.store->Set("daily_send_cap", "0"));
  const int64_t capped = handoff("web:asha", "help", "faq: no answer");
  EXPECT_THAT(resolve(capped, "text=hi"), testing::StartsWith("Not sent: daily send cap of 0 reached"));
  EXPECT_THAT(open(), testing::Contains(capped));
  EXPECT_TRUE(rig.webChatOf("asha").empty());
  // Still on the page, to try again.
  EXPECT_THAT(page(), HasSubstr("id=\"handoff-" + std::to_string(capped) + "\""));
}

TEST_F(ChatsPage, FormThatCannotBeReadClosesNothing) {
  const int64_t id = handoff("+1555", "help", "faq: no answer");
  // Over the body limit: the reply never arrives whole (refused with 413
  // before the page sees it), so the hand-off stays.
  base::HttpResponse r = rig.Do("POST", "/handoffs/" + std::to_string(id), "text=" + std::string(11 << 20, 'a'));
  EXPECT_EQ(r.Status, 413);
  EXPECT_THAT(open(), ElementsAre(id));
  EXPECT_TRUE(rig.ownerLines().empty());
}

TEST_F(ChatsPage, LogShowsTheNewestSixtyLinesNewestFirst) {
  for (int i = 1; i <= 70; i++) rig.store->Log("+1555", i % 2 ? "in" : "out", fmt::format("line {:03}", i), "", "");
  const std::string html = page();
  EXPECT_THAT(html, Not(HasSubstr("line 010")));
  for (int i = 11; i <= 70; i++) EXPECT_THAT(html, HasSubstr(fmt::format("line {:03}", i)));
  EXPECT_LT(html.find("line 070"), html.find("line 069"));
  EXPECT_LT(html.find("line 012"), html.find("line 011"));
  // The directions follow from the loop: 70 is even and so "out", 69 is odd and so "in".
  EXPECT_THAT(html, HasSubstr("<td>&#43;1555</td><td>out</td><td class=\"text\">line 070</td>"));
  EXPECT_THAT(html, HasSubstr("<td>&#43;1555</td><td>in</td><td class=\"text\">line 069</td>"));
}

// The page is the template "chats" rendered from plain rows: each hand-off
// and log line a map of its fields, with the frame's keys, byte for byte.
TEST_F(ChatsPage, PageIsTheTemplateOfItsRowsByteForByte) {
  handoff("+15550001", "Do you deliver to Pune? <b>\"now\"</b> & 'soon'", "faq: no answer");
  handoff("tg:42", "[voice note]", "voice: no transcript");
  // Empty text and an empty reason are valid in a hand-off and must render as the template renders
  // them.
  handoff("web:asha", "", "");
  for (int i = 1; i <= 64; i++) {
    // Varied rows: every third line has a sender that needs escaping, the run of "a" is 0 to 6
    // long, and the last field grows with i. 64 lines are more than the page shows, so the cut at
    // 60 is part of the comparison.
    rig.store->Log(i % 3 ? "+1555" : "web:<x>", i % 2 ? "in" : "out",
                   fmt::format("line {} about the order & delivery <today> \"{}\"", i, std::string(i % 7, 'a')),
                   "faq", std::string(i, 'r'));
  }
  ASSERT_FALSE(rig.store->Set("sells", "services"));
  // No feedback, plain feedback, and feedback with markup in it. The rendered page must match in
  // each case.
  for (const std::string msg : {"", "Reply sent.", "Not sent: <b>&"}) {
    base::TemplateMap want;
    want["Page"] = "chats";
    want["Shop"] = "Corner Shop";
    want["Cur"] = "INR";
    want["Sells"] = "services";
    want["Nav"] = navFor("services");
    want["Msg"] = msg;
    base::TemplateList handoffs, log;
    // The rows are read through the store in its own order and not re-sorted here, so the page has
    // to keep that order to match.
    const std::vector<HandoffRow> hs = *rig.store->Handoffs();
    const std::vector<LogRow> ls = *rig.store->ChatLog(kChatLogLines);
    for (const HandoffRow& h : hs) {
      handoffs.emplace_back(
          base::TemplateMap{{"ID", h.ID}, {"TS", h.TS}, {"Phone", h.Phone}, {"Text", h.Text}, {"Reason", h.Reason}});
    }
    for (const LogRow& l : ls) {
      log.emplace_back(base::TemplateMap{{"TS", l.TS}, {"Phone", l.Phone}, {"Direction", l.Direction}, {"Text", l.Text}});
    }
    ASSERT_EQ(log.size(), 60u);
    want["Handoffs"] = std::move(handoffs);
    want["Log"] = std::move(log);
    // The expected page comes from the same template, so this test pins the values handed to it.
    // The markup and the escaping are checked by the tests around it.
    base::Result<std::string> html = pageTemplates().Execute("chats", base::TemplateValue(std::move(want)));
    ASSERT_TRUE(html.ok()) << html.error().message();
    // The message must be escaped for the query: a raw "&" in "<b>&" would end the msg value
    // early.
    EXPECT_EQ(page(msg.empty() ? "" : "?msg=" + base::QueryEscape(msg)), *html) << msg;
  }
}

TEST_F(ChatsPage, CustomerTextIsEscaped) {
  // The same markup is used as the sender and inside the reason of a hand-off, and as the sender
  // of a log line, so one missed escape in any of these places brings the raw tag back.
  const std::string evil = "<img src=x onerror=alert(1)>";
  handoff(evil, "</script><script>alert(2)</script>", "faq: " + evil);
  rig.store->Log(evil, "in", "</script><b>hi</b>", "", "");
  const std::string html = page();
  EXPECT_THAT(html, Not(HasSubstr(evil)));
  // This can be asserted for the whole page because the page has no closing script tag of its own.
  EXPECT_THAT(html, Not(HasSubstr("</script>")));
  EXPECT_THAT(html, Not(HasSubstr("<b>hi</b>")));
  EXPECT_THAT(html, HasSubstr("<b>&lt;img src=x onerror=alert(1)&gt;</b>"));
  EXPECT_THAT(html, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(2)&lt;/script&gt;"));
  EXPECT_THAT(html, HasSubstr("<td class=\"text\">&lt;/script&gt;&lt;b&gt;hi&lt;/b&gt;</td>"));
}

TEST_F(ChatsPage, ForeignSiteCannotCloseHandOffs) {
  const int64_t id = handoff("+1555", "help", "faq: no answer");
  // Browsers set Sec-Fetch-Site themselves, and "cross-site" marks a form posted from another
  // site. The empty text would be a plain close, so nothing but the refusal keeps the hand-off
  // open.
  base::HttpResponse r = rig.Do("POST", "/handoffs/" + std::to_string(id), "text=",
                                {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.Status, 403);
  EXPECT_THAT(open(), ElementsAre(id));
}

}  // namespace
}  // namespace shop::console
