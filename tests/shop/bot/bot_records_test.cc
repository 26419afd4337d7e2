/*
 * Checks the parts of the bot that need no conversation: what an inbound message says about its
 * sender and location, which clock the bot reads, when debug lines are formatted, and what the
 * word lists hold. The inbound tests run through tables and build a fresh message for each row, so
 * no field carries over. The bot tests start from a bare bot and set only the members the step
 * reads. A real store is opened only where the bot has to fall back on the store's clock.
 */
#include "shop/bot/bot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shop/bot/bot_internal.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/bot/bot_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

// Exactly 0,0 stands for "no location", and -0.0 counts as zero because the two compare equal. One
// non-zero coordinate is enough, so a point on the equator or the prime meridian still counts. NaN
// differs from every number, zero included, so it counts as a location too.
TEST(InboundTest, HasLocationWhenEitherCoordinateIsNotZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lat, lng;
    bool want;
  } cases[] = {
      {0, 0, false}, {0, 12.5, true}, {12.5, 0, true}, {-0.0, 0, false}, {-33.9, 151.2, true}, {nan, 0, true}, {0, nan, true},
  };
  for (const Case& c : cases) {
    shop::Inbound in;
    in.Lat = c.lat;
    in.Lng = c.lng;
    EXPECT_EQ(in.HasLocation(), c.want) << c.lat << "," << c.lng;
  }
}

// A phone is used as it stands, even when it looks like a channel key, as "tg:42" does. With
// neither phone nor sender id the key is the channel and a colon, "web:".
TEST(InboundTest, KeyIsPhoneElseChannelAndSenderId) {
  struct Case {
    std::string phone, channel, sender, want;
  } cases[] = {
      {"+919812345678", "whatsapp", "919812345678@s.whatsapp.net", "+919812345678"},
      {"", "telegram", "42", "telegram:42"},
      {"tg:42", "telegram", "42", "tg:42"},
      {"", "web", "", "web:"},
  };
  for (const Case& c : cases) {
    shop::Inbound in;
    in.Phone = c.phone;
    in.Channel = c.channel;
    in.SenderID = c.sender;
    EXPECT_EQ(in.Key(), c.want);
  }
}

// A label of blanks only must leave no space before the link. Coordinates are fixed at six
// decimals, so 1e-7 becomes 0.000000 and 12.0000004 becomes 12.000000. Values that are not finite
// are spelled NaN and +Inf, not the nan and inf of C's printf.
TEST(InboundTest, LocationTextIsTrimmedLabelAndMapsLink) {
  const std::string link = std::string(shop::mapSearchURL) + "12.971600,77.594600";
  struct Case {
    std::string label;
    double lat, lng;
    std::string want;
  } cases[] = {
      {" Cafe ", 12.9716, 77.5946, "Cafe " + link},
      {"", 12.9716, 77.5946, link},
      {"  \t ", 12.9716, 77.5946, link},
      {"Blue Door Cafe, MG Road", 12.9716, 77.5946, "Blue Door Cafe, MG Road " + link},
      {"", -33.8688, 151.2093, std::string(shop::mapSearchURL) + "-33.868800,151.209300"},
      {"", 0, 12.5, std::string(shop::mapSearchURL) + "0.000000,12.500000"},
      {"", 1e-7, 12.0000004, std::string(shop::mapSearchURL) + "0.000000,12.000000"},
      {"", std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
       std::string(shop::mapSearchURL) + "NaN,+Inf"},
  };
  for (const Case& c : cases) {
    shop::Inbound in;
    in.LocLabel = c.label;
    in.Lat = c.lat;
    in.Lng = c.lng;
    EXPECT_EQ(in.LocationText(), c.want) << '"' << c.label << '"';
  }
  // The link's query key is q.
  EXPECT_NE(link.find("?q=12.971600,77.594600"), std::string::npos);
}

// Without a clock of its own the bot keeps its store's, which the store's
// owner gave it; its own Now wins when set.
TEST(BotRecordTest, NowUsesTheInjectedClockElseTheStoresClock) {
  // Declared first so that it is destroyed last, after the store and the bot have let go of the
  // database file inside it.
  vendara_test::TempDir dir;
  const shop::Time shops = shop::Time::Local(2026, 3, 4, 9, 0, 0);
  auto s = shop::OpenTestStore(dir.str("vendara.db"), shop::PinnedClock(shops));
  ASSERT_TRUE(s.ok()) << s.error().message();
  shop::Bot b;
  b.S = *s;
  EXPECT_EQ(b.now(), shops);

  shop::Time fixed = shop::Time::Local(2026, 11, 21, 10, 0, 0);
  // The bot has already read the store's clock once, so this also shows that the choice is made on
  // each call and not remembered. The two dates differ, so neither check can pass with the other
  // clock.
  b.Now = [fixed] { return fixed; };
  EXPECT_EQ(b.now(), fixed);
}

TEST(BotRecordTest, DebugFormatsOnlyWhenACallbackIsSet) {
  shop::Bot b;
  shop::BotPeer peer(b);
  peer.debug("model error: {}", "boom");  // no callback: nothing happens
  std::vector<std::string> lines;
  b.Debug = [&](const std::string& l) { lines.push_back(l); };
  peer.debug("{} is blocked: no reply", "+911");
  peer.debug("skipped extra call {}", std::string("faq"));
  // The "model error" line is absent: a line written while no callback was set is dropped, not
  // kept for later.
  EXPECT_EQ(lines, (std::vector<std::string>{"+911 is blocked: no reply", "skipped extra call faq"}));
}

// The sizes are pinned, so adding or removing a word means changing this test as well. A greeting
// may be a phrase of several words, kept as one entry.
TEST(BotRecordTest, WordTables) {
  EXPECT_EQ(shop::stopWords.size(), 28u);
  EXPECT_EQ(shop::greetingWords.size(), 11u);
  for (std::string_view w : {"the", "please", "we", "add", "much"}) {
    EXPECT_NE(std::find(shop::stopWords.begin(), shop::stopWords.end(), w), shop::stopWords.end()) << w;
  }
  for (std::string_view w : {"hello", "good evening", "hi there", "bonjour"}) {
    EXPECT_NE(std::find(shop::greetingWords.begin(), shop::greetingWords.end(), w), shop::greetingWords.end()) << w;
  }
}

}  // namespace
