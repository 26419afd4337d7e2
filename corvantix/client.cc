/*
 * Builds a client around one clientCore, which holds the options and the shared services, and
 * turns raw option values into the settings a run uses. The numeric settings are worked out from
 * the options on each call instead of being stored, while the tier cache is filled on first demand
 * under its mutex. Key lookup runs from resolveKey through keyEnvForBaseURL to hostOf, so a
 * provider's own key variable is chosen only for an https address on that provider's host.
 * Separate helpers expand environment variables in header values and turn JSON values into text.
 */
#include "corvantix/client.h"

#include "corvantix/internal/client_core.h"

#include <cstdlib>

#include "base/strings.h"

namespace corvantix {

namespace {

// The public hosts whose key variables the library may read.
constexpr std::string_view kOpenAIHost = "api.openai.com";
constexpr std::string_view kAnthropicHost = "api.anthropic.com";
constexpr std::string_view kOpenRouterHost = "openrouter.ai";

// An unset variable and one set to nothing both give an empty string, so callers cannot tell them
// apart.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Client::Client(ClientOptions opts) : core_(std::make_unique<clientCore>(std::move(opts))) {}

// Defaulted here and not in the header, because unique_ptr needs the complete clientCore to delete
// it and the header only declares that class.
Client::~Client() = default;

const ClientOptions& Client::options() const { return core_->options(); }

std::shared_ptr<corvantix::ConversationStore> Client::ConversationStore() const { return core_->storePtr(); }

const clientCore& coreOf(const Client& c) { return *c.core_; }

clientCore& coreOf(Client& c) { return *c.core_; }

// The body must read the member opts, not the parameter o, which has been moved from by then.
clientCore::clientCore(ClientOptions o) : opts(std::move(o)) {
  http_ = opts.HTTPClient ? opts.HTTPClient : base::HttpClient::Default();
  if (opts.Store) {
    store_ = opts.Store;
  } else {
    store_ = NewInMemoryConversationStore();
  }
  registry_ = newMetricsRegistry();
  // A streaming run holds its worker until it ends, so the bound is only a
  // guard against a runaway caller; an idle worker waits this long for the
  // next run.
  streamWorkers_ = std::make_unique<base::WorkerPool>(
      "cvx-stream", base::WorkerPoolOptions{.Workers = 1024, .QueueLimit = 1024, .IdleTime = std::chrono::seconds(10)});
}

std::shared_ptr<Client> CreateClient(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

std::shared_ptr<tierCache> clientCore::tiers(const std::function<std::shared_ptr<tierCache>()>& make) const {
  std::lock_guard<std::mutex> lock(tiersMu_);
  // Running make under the lock keeps two threads from building two caches, but make must not call
  // tiers() itself, as the mutex is not recursive. With no make, the result may be null.
  if (!tiers_ && make) tiers_ = make();
  return tiers_;
}

int clientCore::maxTurns() const { return opts.MaxTurns < 1 ? 10 : opts.MaxTurns; }

int clientCore::retries() const {
  // Tested before the range check below, which would turn -1 into 2. So -1 gives 0, 0 and -5 give
  // 2, and 3 gives 3.
  if (opts.Retries == -1) return 0;
  if (opts.Retries <= 0) return 2;
  return opts.Retries;
}

int clientCore::retryBaseMs() const { return opts.RetryBaseMs < 1 ? 500 : opts.RetryBaseMs; }

base::Result<std::string> clientCore::resolveKey() const {
  if (!opts.APIKey.empty()) return opts.APIKey;
  // A variable named in APIKeyEnv is used for any base address; only the built-in names depend on
  // the host. If the named variable is empty the call fails and does not fall back to a built-in
  // one.
  std::string var = opts.APIKeyEnv.empty() ? keyEnvForBaseURL(opts.BaseURL) : opts.APIKeyEnv;
  if (!var.empty()) {
    std::string v = Getenv(var);
    if (!v.empty()) return v;
    return base::Error::Format("corvantix: no API key: set APIKey or {}", var);
  }
  return base::Error::Format(
      "corvantix: no API key: set APIKey or APIKeyEnv (provider env vars are only used for "
      "https://{}, https://{} and https://{}, never for {})",
      kOpenAIHost, kAnthropicHost, kOpenRouterHost, base::Quote(opts.BaseURL));
}

std::string hostOf(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view scheme = address.substr(0, sep);
  if (!ValidScheme(scheme) || base::ToLowerAscii(scheme) != "https") return "";
  std::string_view rest = address.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";  // not a parsable host
  }
  std::string_view host = authority, port;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "";
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // A second colon outside brackets leaves host and port ambiguous, so the address is
      // rejected.
      if (host.find(':') != std::string_view::npos) return "";
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return base::ToLowerAscii(host);
}

std::string keyEnvForBaseURL(std::string_view baseURL) {
  std::string host = hostOf(baseURL);
  if (host.empty()) return "";
  if (host == kOpenAIHost) return "OPENAI_API_KEY";
  if (host == kAnthropicHost) return "ANTHROPIC_API_KEY";
  // The leading dot limits the match to true subdomains: "eu.openrouter.ai" passes,
  // "notopenrouter.ai" does not.
  if (host == kOpenRouterHost || host.ends_with("." + std::string(kOpenRouterHost))) return "OPENROUTER_API_KEY";
  return "";
}

std::string clientCore::system(const Toolkit* tk) const {
  std::string skills = SkillsPrompt(tk);
  if (opts.SystemPrompt.empty()) return skills;
  if (skills.empty()) return opts.SystemPrompt;
  return opts.SystemPrompt + "\n\n" + skills;
}

std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string v;
    size_t i = 0;
    while (i < value.size()) {
      if (value.compare(i, 2, "${") == 0) {
        size_t j = i + 2;
        while (j < value.size() && IsNameChar(value[j])) j++;
        // Needs at least one name character and the closing brace; "${}", "${A-B}" and an unclosed
        // "${A" are copied as they stand.
        if (j > i + 2 && j < value.size() && value[j] == '}') {
          v += Getenv(value.substr(i + 2, j - i - 2));
          // Continues after the brace, so an inserted value is not expanded again even if it
          // contains "${X}" itself.
          i = j + 1;
          continue;
        }
      }
      v += value[i++];
    }
    out.emplace(name, std::move(v));
  }
  return out;
}

std::string toStr(const base::Json& v) {
  if (v.is_null()) return "";
  // Taken before the general case, since JSON serialization would put the string in quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  return base::Marshal(v);
}

}  // namespace corvantix
