// The 2026 state token: what it carries, and every way a token that is not
// ours, or not made for these arguments, fails to verify.
#include "corvantix/mcpserver/state_token.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json.h"

namespace corvantix {
namespace {

using base::Json;

const std::string kKey(32, 'k');

TEST(StateToken, CarriesToolAndConfirmation) {
  const Json args = Json::parse(R"({"b":[1,2],"a":"x"})");
  for (bool confirmed : {false, true}) {
    std::string tok = encodeState26(kKey, "rm", confirmed, args);
    EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    Mcp26State st = decodeState26(kKey, Json(tok), Json::parse(R"({"a":"x","b":[1,2]})"));
    EXPECT_TRUE(st.Valid);
    EXPECT_EQ(st.Tool, "rm");
    EXPECT_EQ(st.Confirmed, confirmed);
  }
  // Absent arguments and an empty object are the same call.
  EXPECT_TRUE(decodeState26(kKey, Json(encodeState26(kKey, "t", false, Json())), Json::object()).Valid);
  // A fresh key is random and full length.
  std::string a = NewStateKey(), b = NewStateKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(StateToken, ForeignOrAlteredTokensDoNotVerify) {
  const Json args = {{"path", "/a"}};
  const std::string good = encodeState26(kKey, "rm", false, args);
  const std::string payload = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.find('.') + 1);
  const std::string confirmedPayload = base::Base64UrlEncodeRaw(R"({"tool":"rm","confirmed":true})");
  struct Case {
    const char* what;  // the token
    Json token;        // as sent
    std::string key;   // verified under
    Json args;         // for these arguments
  } cases[] = {
      {"other arguments", Json(good), kKey, {{"path", "/b"}}},
      {"no arguments", Json(good), kKey, Json::object()},
      {"another key", Json(good), std::string(32, 'j'), args},
      {"no key", Json(good), "", args},
      {"unsigned payload", Json(payload), kKey, args},
      {"payload swapped", Json(confirmedPayload + "." + sig), kKey, args},
      {"signature cut", Json(payload + "." + sig.substr(1)), kKey, args},
      {"signature empty", Json(payload + "."), kKey, args},
      {"padded", Json(good + "="), kKey, args},
      {"not a string", Json{{"tool", "rm"}}, kKey, args},
      {"null", Json(), kKey, args},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mcp26State st = decodeState26(c.key, c.token, c.args);
    EXPECT_FALSE(st.Valid);
    EXPECT_FALSE(st.Confirmed);
  }
}

}  // namespace
}  // namespace corvantix
