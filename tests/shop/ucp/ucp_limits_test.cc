// The commerce endpoint's answer to a body past the server's 10 MiB, over a
// real listener: its own error form (JSON on the REST routes, JSON-RPC
// -32600 on /ucp/mcp) from the headers alone, after its guard, and nothing
// read of the body.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "shop/store/db.h"
#include "tests/shop/store/test_store.h"
#include "shop/ucp/ucp.h"
#include "tests/common/http_helpers.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"

namespace shop::ucp {
namespace {

class UcpLimits : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::unique_ptr<base::HttpServer> server_;
  base::Router router_;
  std::string url_;

  void SetUp() override {
    auto s = OpenTestStore(tmp_.str() + "/vendara.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    ASSERT_FALSE(s_->Set("ucp_enabled", "on"));
    Deps d;
    d.S = s_;
    d.Dir = tmp_.str();
    auto e = std::make_shared<Endpoint>(d);
    ASSERT_FALSE(Endpoint::Routes(e, router_));
    httptest::ServeLocal(router_, &server_, &url_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // The answer to `head` sent without any of the body it announces.
  std::string headOnly(const std::string& path, const std::string& host, const std::string& length) {
    return httptest::rawExchange(server_->Port(), "POST " + path + " HTTP/1.1\r\nHost: " + host +
                                                      "\r\nContent-Type: application/json\r\nContent-Length: " + length +
                                                      "\r\n\r\n");
  }
};

TEST_F(UcpLimits, AnOverLimitBodyGetsTheEndpointsOwnAnswer) {
  const std::string big = std::to_string((size_t{10} << 20) + 1);
  {
    SCOPED_TRACE("REST: the endpoint's JSON error body");
    std::string got = headOnly("/ucp/catalog/search", "localhost", big);
    ASSERT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    base::Result<base::Json> body = base::Parse(got.substr(got.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body.ok()) << got;
    EXPECT_EQ((*body)["messages"][0]["code"], "invalid_input");
    EXPECT_EQ((*body)["messages"][0]["content"], "request too large");
  }
  {
    SCOPED_TRACE("MCP: JSON-RPC -32600 with a null id");
    std::string got = headOnly("/ucp/mcp", "localhost", big);
    ASSERT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    base::Result<base::Json> body = base::Parse(got.substr(got.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body.ok()) << got;
    EXPECT_EQ((*body)["error"]["code"], -32600);
    EXPECT_EQ((*body)["error"]["message"], "request too large");
    EXPECT_TRUE((*body)["id"].is_null());
  }
  {
    SCOPED_TRACE("the guard still comes first");
    std::string got = headOnly("/ucp/catalog/search", "evil.example", big);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    ASSERT_FALSE(s_->Set("ucp_enabled", "off"));
    got = headOnly("/ucp/mcp", "localhost", big);
    EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << got;
  }
}

}  // namespace
}  // namespace shop::ucp
