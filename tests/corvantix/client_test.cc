/*
 * Checks how a client turns its options and the process environment into the values it works with.
 * Most tests are tables run through one loop: a row fills ClientOptions, CreateClient builds a
 * client, and coreOf opens its internals so that the resolved value can be compared. The free
 * helpers for URLs, headers and text are called directly. Tests that depend on environment
 * variables set them through EnvGuard, because the environment belongs to the whole process and a
 * leftover value would reach later tests.
 */
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using corvantix::ClientOptions;

// Sets or clears environment variables for one test and restores them.
class EnvGuard {
 public:
  void Set(const std::string& name, const char* value) {
    // Only the first call for a name records the old value. A second Set would otherwise save the
    // test's own value, and the destructor would restore that one.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The value is copied into a string because the pointer from getenv may become invalid once
      // setenv or unsetenv changes the variable.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Runs at scope exit, so the variables are also restored when a failed ASSERT returns early from
  // the test.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  // Holds nullopt for a variable that was not set, which keeps it apart from one that was set to
  // empty text.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A variable is chosen only for https and a known host. Case, user info and an explicit port 443
// do not matter, while a port that is not a number gives no variable. A subdomain counts only at a
// dot: "eu.openrouter.ai" matches, "evilopenrouter.ai" does not.
TEST(KeyEnv, ForBaseURL) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.openai.com/v1", "OPENAI_API_KEY"},
      {"HTTPS://API.OPENAI.COM:443/v1/extra", "OPENAI_API_KEY"},
      {"http://api.openai.com/v1", ""},
      {"https://api.anthropic.com", "ANTHROPIC_API_KEY"},
      {"https://openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
      {"https://eu.openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
      {"https://evilopenrouter.ai/api/v1", ""},
      {"https://api.openai.com.evil.example/v1", ""},
      {"https://user@api.openai.com/v1", "OPENAI_API_KEY"},
      {"http://127.0.0.1:8080/v1", ""},
      {"ftp://api.openai.com", ""},
      {"api.openai.com", ""},
      {"https://api.openai.com:abc/v1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corvantix::keyEnvForBaseURL(c.url), c.want) << c.url;
  }
  // The port and the brackets of an IPv6 address are dropped, and the host comes back in lower
  // case.
  EXPECT_EQ(corvantix::hostOf("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(corvantix::hostOf("https://Example.COM"), "example.com");
}

// The order is APIKey, then the variable named in APIKeyEnv, then the one that belongs to the
// host. A named variable ends the search even when it is empty: the EMPTY_KEY row fails although
// OPENAI_API_KEY is set and the host is known.
TEST(ResolveKey, Order) {
  EnvGuard env;
  env.Set("OPENAI_API_KEY", "env-openai");
  env.Set("MY_KEY", "mine");
  env.Set("EMPTY_KEY", "");

  struct Case {
    const char* name;
    std::string apiKey, apiKeyEnv, baseURL;
    std::string want;     // the key, or
    std::string wantErr;  // the error text
  } cases[] = {
      {"explicit key wins", "k1", "MY_KEY", "https://api.openai.com/v1", "k1", ""},
      {"named variable", "", "MY_KEY", "https://api.openai.com/v1", "mine", ""},
      {"provider variable", "", "", "https://api.openai.com/v1", "env-openai", ""},
      {"empty named variable, known host", "", "EMPTY_KEY", "https://api.openai.com/v1", "",
       "corvantix: no API key: set APIKey or EMPTY_KEY"},
      {"unset provider variable", "", "", "https://api.anthropic.com", "",
       "corvantix: no API key: set APIKey or ANTHROPIC_API_KEY"},
      {"no variable for a local server", "", "", "http://api.openai.com/v1", "",
       "corvantix: no API key: set APIKey or APIKeyEnv (provider env vars are only used for "
       "https://api.openai.com, https://api.anthropic.com and https://openrouter.ai, never for "
       "\"http://api.openai.com/v1\")"},
  };
  // Cleared so that the Anthropic row fails as expected on a machine that has this variable set.
  env.Set("ANTHROPIC_API_KEY", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.APIKey = c.apiKey;
    o.APIKeyEnv = c.apiKeyEnv;
    o.BaseURL = c.baseURL;
    auto key = coreOf(*corvantix::CreateClient(o)).resolveKey();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(*key, c.want);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), c.wantErr);
    }
  }
}

// One number goes into all three options. Zero and negative values select the defaults 10, 2 and
// 500, except that -1 for Retries means no retries; -3 still gives the default 2.
TEST(ClientOptions, ZeroValuesReadWhereUsed) {
  struct Case {
    int in;
    int maxTurns, retries, base;
  } cases[] = {
      {-3, 10, 2, 500}, {-1, 10, 0, 500}, {0, 10, 2, 500}, {1, 1, 1, 1}, {5, 5, 5, 5},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.MaxTurns = c.in;
    o.Retries = c.in;
    o.RetryBaseMs = c.in;
    auto cl = corvantix::CreateClient(o);
    EXPECT_EQ(coreOf(*cl).maxTurns(), c.maxTurns) << c.in;
    EXPECT_EQ(coreOf(*cl).retries(), c.retries) << c.in;
    EXPECT_EQ(coreOf(*cl).retryBaseMs(), c.base) << c.in;
  }
}

TEST(CreateClient, ServicesAndCopiedOptions) {
  ClientOptions o;
  o.Model = "m1";
  auto a = corvantix::CreateClient(o);
  auto b = corvantix::CreateClient(o);
  o.Model = "changed";
  // The client keeps its own copy of the options, so the later change to "m1" in the caller's
  // struct does not reach it.
  EXPECT_EQ(a->options().Model, "m1");
  // A fresh in-memory store each, the shared default HTTP client.
  ASSERT_FALSE(coreOf(*a).store().Save("c1", {base::Json{{"role", "user"}}}));
  EXPECT_EQ(coreOf(*a).store().Get("c1")->size(), 1u);
  EXPECT_TRUE(coreOf(*b).store().Get("c1")->empty());
  // Addresses are compared, since the point is that the very same object is used, not an equal
  // one.
  EXPECT_EQ(&coreOf(*a).http(), base::HttpClient::Default().get());
  EXPECT_NE(&coreOf(*a).registry(), &coreOf(*b).registry());

  auto store = corvantix::NewInMemoryConversationStore();
  auto http = std::make_shared<base::HttpClient>();
  ClientOptions given;
  given.Store = store;
  given.HTTPClient = http;
  auto c = corvantix::CreateClient(given);
  EXPECT_EQ(&coreOf(*c).store(), store.get());
  EXPECT_EQ(&coreOf(*c).http(), http.get());
}

class FixedSkills : public corvantix::SkillPromptSource {
 public:
  explicit FixedSkills(std::string p) : p_(std::move(p)) {}
  std::string Prompt() const override { return p_; }

 private:
  std::string p_;
};

// Prompt and skill text are joined by one blank line only when both have content, so an empty side
// leaves no stray line breaks.
TEST(SystemText, PromptAndSkills) {
  struct Case {
    std::string prompt;
    std::optional<std::string> skills;  // none: no skill source
    std::string want;
  } cases[] = {
      {"You help.", std::nullopt, "You help."},
      {"You help.", "## Skills\n- a", "You help.\n\n## Skills\n- a"},
      {"", "## Skills", "## Skills"},
      {"You help.", "", "You help."},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ClientOptions o;
    o.SystemPrompt = c.prompt;
    auto cl = corvantix::CreateClient(o);
    corvantix::Toolkit tk;
    // A toolkit without a source and a source that returns empty text are separate cases, and both
    // must leave the prompt unchanged.
    if (c.skills) tk.setSkillSource(std::make_shared<FixedSkills>(*c.skills));
    EXPECT_EQ(coreOf(*cl).system(&tk), c.want);
  }
  // A null toolkit is allowed and gives the prompt alone.
  ClientOptions o;
  o.SystemPrompt = "only";
  EXPECT_EQ(coreOf(*corvantix::CreateClient(o)).system(nullptr), "only");
}

// Only a complete ${NAME} is replaced, and an unset variable becomes empty text, so
// "a${CVX_UNSET}b" gives "ab". Names with a dash or dot, empty braces and an unclosed brace stay
// as written.
TEST(ExpandHeaders, References) {
  EnvGuard env;
  env.Set("CVX_TOKEN", "t0k");
  env.Set("CVX_UNSET", nullptr);
  std::map<std::string, std::string> in = {
      {"Authorization", "Bearer ${CVX_TOKEN}"},
      {"X-Missing", "a${CVX_UNSET}b"},
      {"X-Plain", "no refs $HOME {x}"},
      {"X-Dash", "${CVX-TOKEN} ${CVX.TOKEN} ${} ${CVX_TOKEN"},
      {"X-Two", "${CVX_TOKEN}${CVX_TOKEN}"},
  };
  // Kept to show that expandHeaders returns a new map and leaves the caller's unexpanded.
  auto copy = in;
  auto out = corvantix::expandHeaders(in);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out["Authorization"], "Bearer t0k");
  EXPECT_EQ(out["X-Missing"], "ab");
  EXPECT_EQ(out["X-Plain"], "no refs $HOME {x}");
  EXPECT_EQ(out["X-Dash"], "${CVX-TOKEN} ${CVX.TOKEN} ${} ${CVX_TOKEN");
  EXPECT_EQ(out["X-Two"], "t0kt0k");
}

TEST(ToStr, Values) {
  // Null gives empty text rather than the word "null".
  EXPECT_EQ(corvantix::toStr(nullptr), "");
  EXPECT_EQ(corvantix::toStr("text"), "text");
  EXPECT_EQ(corvantix::toStr(42), "42");
  EXPECT_EQ(corvantix::toStr(2.5), "2.5");
  EXPECT_EQ(corvantix::toStr(true), "true");
}

}  // namespace
