/*
 * Checks how a JSON object becomes the client's auth settings: a full document must fill the
 * matching fields, null must give defaults, and a value of the wrong type must be refused with a
 * message naming its path.
 */
#include "corvantix/mcp/auth_config.h"

#include <gtest/gtest.h>

namespace corvantix::mcp {
namespace {

TEST(McpAuthConfig, ReadsEveryKey) {
  // The trailing "other" key has no field to go to, so the success below also shows that unknown
  // keys are ignored.
  auto j = base::Json::parse(R"({"clientId":"a","clientSecret":"s","tokenAuthMethod":"client_secret_post",
    "clientIds":{"https://as.example":"b"},"clientMetadataUrl":"https://c/m.json",
    "redirectUri":"http://127.0.0.1:9/cb","mode":"pause","omitRefreshResource":true,"allowHttp":true,"other":1})");
  auto c = McpAuthConfigFromJson(j);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->ClientID, "a");
  EXPECT_EQ(c->ClientSecret, "s");
  EXPECT_EQ(c->TokenAuthMethod, "client_secret_post");
  EXPECT_EQ(c->ClientIDs.at("https://as.example"), "b");
  EXPECT_EQ(c->ClientMetadataURL, "https://c/m.json");
  EXPECT_EQ(c->RedirectURI, "http://127.0.0.1:9/cb");
  EXPECT_EQ(c->Mode, "pause");
  EXPECT_TRUE(c->OmitRefreshResource);
  EXPECT_TRUE(c->AllowHTTP);
}

TEST(McpAuthConfig, NullIsEmptyAndWrongTypesNameTheField) {
  // A default-constructed Json is null, which reads as a config with nothing set and not as a
  // wrong type.
  auto empty = McpAuthConfigFromJson(base::Json());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->ClientID.empty());
  EXPECT_FALSE(empty->AllowHTTP);

  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("x")", "want an object"},
      {R"({"clientId":3})", "clientId: want a string"},
      {R"({"clientIds":{"i":3}})", "clientIds.i: want a string"},
      {R"({"allowHttp":"yes"})", "allowHttp: want a boolean"},
  };
  for (const Case& c : cases) {
    auto r = McpAuthConfigFromJson(base::Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    // A substring is enough here, so wording around the field path may change without breaking the
    // case.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.json << " -> " << r.error().message();
  }
}

}  // namespace
}  // namespace corvantix::mcp
