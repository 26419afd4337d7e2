/*
 * Ranks a server's listed tools against a keyword query, and offers that ranking and the running
 * of a found tool as two tools. searchTokens splits names, descriptions and the query by the same
 * rules, so rankTools can compare words exactly, and hitsJSON writes the ranked hits. Both Execute
 * closures share ownership of the source. On each call they list its tools again and pass the list
 * through `allowed`, so a tool held back there is neither found nor run here.
 */
#include "corvantix/mcp/tool_search.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/unicase.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcp/names.h"

namespace corvantix::mcp {

namespace {

// The Unicode character classes of C.UTF-8, made once and never changed.
locale_t unicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isLetter(uint32_t cp) { return iswalpha_l(static_cast<wint_t>(cp), unicodeLocale()) != 0; }
bool isUpper(uint32_t cp) { return iswupper_l(static_cast<wint_t>(cp), unicodeLocale()) != 0; }
bool isLower(uint32_t cp) { return iswlower_l(static_cast<wint_t>(cp), unicodeLocale()) != 0; }
// ASCII digits are answered without the locale; beyond them, what the locale calls alphanumeric
// but not a letter counts. searchTokens treats letters and digits alike, so a character in either
// class joins the word.
bool isDigit(uint32_t cp) {
  return (cp >= '0' && cp <= '9') ||
         (iswalnum_l(static_cast<wint_t>(cp), unicodeLocale()) != 0 && !isLetter(cp));
}

// A non-object, a missing key and a value of another type all give an empty string, so callers
// cannot tell them apart.
std::string str(const base::Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> searchTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool prevLower = false;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(base::ToLowerUnicode(cur));
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    uint32_t cp = base::DecodeRune(text, i, &n);
    // A width of 0 would keep `i` in place and the loop would not end.
    if (n == 0) n = 1;
    // Only a step from lower case to upper case splits: "readHTTPFile2" gives "read" and
    // "httpfile2". A digit clears prevLower, so "v2Api" stays one word, "v2api".
    if (isUpper(cp) && prevLower) {
      flush();
      base::AppendRune(cur, cp);
    } else if (isLetter(cp) || isDigit(cp)) {
      base::AppendRune(cur, cp);
    } else {
      flush();
    }
    prevLower = isLower(cp);
    i += n;
  }
  flush();
  return out;
}

std::vector<searchHit> rankTools(const std::vector<base::Json>& tools, std::string_view query, size_t limit,
                                 const std::string& server) {
  size_t n = tools.size();
  // Per tool: the count of each word (tf) and the number of words (len); over all tools: how many
  // hold a word (df).
  std::vector<std::map<std::string, int>> tf(n);
  std::vector<size_t> len(n, 0);
  std::map<std::string, int> df;
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> name = searchTokens(str(tools[i], "name"));
    // The doubled name also adds to the length: "read_file" described as "Read a file" makes 7
    // words, with "read" counted 3 times.
    std::vector<std::string> doc = name;
    doc.insert(doc.end(), name.begin(), name.end());
    for (std::string& t : searchTokens(str(tools[i], "description"))) doc.push_back(std::move(t));
    for (const std::string& t : doc) ++tf[i][t];
    // tf[i] has one entry per distinct word, so a tool adds at most 1 to a word's df.
    for (const auto& [t, c] : tf[i]) ++df[t];
    len[i] = doc.size();
    total += static_cast<double>(doc.size());
  }
  // The max avoids dividing by zero for an empty list. If no tool has any words the average is 0,
  // but then no query word is found and it is not divided by.
  double avgdl = total / static_cast<double>(std::max<size_t>(1, n));
  std::vector<std::string> q = searchTokens(query);
  std::vector<std::pair<size_t, double>> scored;
  for (size_t i = 0; i < n; ++i) {
    double score = 0;
    for (const std::string& t : q) {
      auto it = tf[i].find(t);
      if (it == tf[i].end()) continue;
      double f = it->second;
      double d = df[t];
      // Rare words weigh more, and the 1 keeps the weight above zero even for a word in every
      // tool: of 4 tools, a word in one gives ln(3.33) = 1.20, a word in all four ln(1.11) = 0.11.
      double idf = std::log(1 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
      // BM25 with k1 = 1.2 and b = 0.75. At average length one occurrence gives 2.2 / 2.2 = 1 and
      // two give 4.4 / 3.2 = 1.375, so repeats add less and less; longer texts score lower.
      score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(len[i]) / avgdl));
    }
    // A tool with none of the query's words is left out, so a query without words finds nothing.
    if (score > 0) scored.emplace_back(i, score);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<searchHit> hits;
  for (size_t k = 0; k < scored.size() && k < limit; ++k) {
    const base::Json& t = tools[scored[k].first];
    searchHit h;
    h.Name = t.contains("name") ? t["name"] : base::Json();
    h.Description = t.contains("description") ? t["description"] : base::Json();
    // The raw text is preferred because marshalling the parsed schema again need not give the same
    // bytes.
    if (t.contains("__raw_schema") && t["__raw_schema"].is_string()) {
      h.InputSchema = t["__raw_schema"].get<std::string>();
    } else {
      h.InputSchema = base::Marshal(t.contains("inputSchema") ? t["inputSchema"] : base::Json());
    }
    h.Server = server;
    hits.push_back(std::move(h));
  }
  return hits;
}

// InputSchema is pasted in unquoted, so it must already be valid JSON text; the other fields are
// encoded here.
std::string hitsJSON(const std::vector<searchHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"name\":" + base::Marshal(hits[i].Name) + ",\"description\":" + base::Marshal(hits[i].Description) +
           ",\"inputSchema\":" + hits[i].InputSchema + ",\"server\":" + base::JsonQuote(hits[i].Server) + "}";
  }
  return out + "]";
}

std::vector<Tool> searchTools(const std::shared_ptr<Mcp26Source>& server) {
  const std::string& name = server->name();
  const std::string& described = server->config().Description;
  // Only the two tool names use the sanitized form; descriptions, metadata and errors keep the
  // configured name.
  std::string s = Sanitize(name);

  Tool search = mcpToolTemplate();
  search.Name = s + "_search_tools";
  search.Description = "Search the tools of " + (described.empty() ? name : described) +
                       " by keywords. Returns name, description and inputSchema of the best matches; run one with "
                       "call_tool.";
  search.InputSchema = {{"type", "object"},
                        {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                        {"required", {"query"}}};
  search.Execute = [server](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    std::string query = str(args, "query");
    size_t limit = 5;
    // A missing, non-numeric, zero or negative limit leaves the default of 5; a fraction is cut,
    // so 3.7 becomes 3.
    if (args.is_object() && args.contains("limit") && args["limit"].is_number() && args["limit"].get<double>() > 0) {
      limit = static_cast<size_t>(args["limit"].get<double>());
    }
    base::Result<std::vector<base::Json>> listed = server->listTools(tc != nullptr ? tc->Ctx : base::Background());
    if (!listed.ok()) return server->errResult(listed.error().message());
    ToolResult r;
    r.Output = hitsJSON(rankTools(server->allowed(*listed), query, limit, server->config().Description));
    r.Metadata = {{"server", server->name()}};
    return r;
  };

  Tool call = mcpToolTemplate();
  call.Name = s + "_call_tool";
  call.Description = "Run a tool found with search_tools.";
  call.InputSchema = {{"type", "object"},
                      {"properties", {{"name", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}}},
                      {"required", {"name"}}};
  call.Execute = [server](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    std::string want = str(args, "name");
    // Arguments that are missing or not an object are passed on as null, not refused here.
    base::Json arguments = args.is_object() && args.contains("arguments") && args["arguments"].is_object()
                               ? args["arguments"]
                               : base::Json();
    base::Result<std::vector<base::Json>> listed = server->listTools(tc != nullptr ? tc->Ctx : base::Background());
    if (!listed.ok()) return server->errResult(listed.error().message());
    // Matched by the server's own tool name, exactly as the search returned it, without the prefix
    // of these two tools.
    for (const base::Json& t : server->allowed(*listed)) {
      if (str(t, "name") == want && t["name"].is_string()) return server->execute(want, arguments, tc);
    }
    return server->errResult(fmt::format("unknown tool {} on {}", base::JsonQuote(want, false), server->name()));
  };
  return {std::move(search), std::move(call)};
}

}  // namespace corvantix::mcp
