// Serves a route table on 127.0.0.1 and runs one playwright script of this
// folder against it in Chromium; the script prints one JSON object of what
// it saw, which the test then checks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "tests/common/http_helpers.h"
#include "tests/common/shell.h"

namespace shop::console {

// Runs tests/shop/console/<script> with the served address as its argument
// into `out`; fails the test when the script fails or prints no JSON.
inline void runBrowserScript(const base::Router& router, const std::string& script, base::Json* out) {
  std::unique_ptr<base::HttpServer> server;
  std::string url;
  httptest::ServeLocal(router, &server, &url);
  const std::string src = VENDARA_SOURCE_DIR;
  testshell::ShellResult r = testshell::RunShell("NODE_PATH=" + src + "/tests/peers/node_modules node " + src +
                                                     "/tests/shop/console/" + script + " " + url,
                                                 testshell::ErrStream::kInherited);
  server->Stop();
  ASSERT_EQ(r.status, 0) << r.output;
  auto j = base::Parse(r.output);
  ASSERT_TRUE(j.ok()) << r.output;
  *out = *j;
}

}  // namespace shop::console
