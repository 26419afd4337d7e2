/*
 * Keeps tools under unique names, in a list for order and a map for lookup, and turns them into
 * the declaration shapes of three model APIs. Both structures change only in Register, under the
 * exclusive lock, and readers rely on every listed name having a map entry. A call looks its tool
 * up, takes shared ownership, releases the lock and only then runs it. Attached sources follow the
 * same pattern: the pointer is copied under the lock and used after it. The free functions at the
 * end add a null check and forward.
 */
#include "corvantix/toolkit.h"

#include <atomic>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace corvantix {

uint64_t Toolkit::nextId() {
  // Relaxed order is enough because only the uniqueness of the number matters, not its order
  // against other memory. The first toolkit gets 1, the next 2.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

base::OrderedJson Schema(const base::Json& s) { return ExportJson(s); }

}  // namespace

base::OrderedJson OpenAITool::ToJson() const {
  base::OrderedJson fn = base::OrderedJson::object();
  fn["name"] = Function.Name;
  fn["description"] = Function.Description;
  fn["parameters"] = Schema(Function.Parameters);
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = Type;
  j["function"] = std::move(fn);
  return j;
}

base::OrderedJson AnthropicTool::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = Name;
  j["description"] = Description;
  j["input_schema"] = Schema(InputSchema);
  return j;
}

base::OrderedJson GeminiTool::ToJson() const {
  // An explicit array, so that a toolkit without tools still sends a list here.
  base::OrderedJson decls = base::OrderedJson::array();
  for (const auto& d : FunctionDeclarations) {
    base::OrderedJson j = base::OrderedJson::object();
    j["name"] = d.Name;
    j["description"] = d.Description;
    j["parameters"] = Schema(d.Parameters);
    decls.push_back(std::move(j));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["functionDeclarations"] = std::move(decls);
  return j;
}

std::vector<base::OrderedJson> ToOpenAI(const std::vector<Tool>& tools) {
  std::vector<base::OrderedJson> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    // Default construction keeps Type at "function"; only the function part differs between tools.
    OpenAITool w;
    w.Function = OpenAIFunction{t.Name, t.Description, t.InputSchema};
    out.push_back(w.ToJson());
  }
  return out;
}

std::vector<base::OrderedJson> ToAnthropic(const std::vector<Tool>& tools) {
  std::vector<base::OrderedJson> out;
  out.reserve(tools.size());
  for (const auto& t : tools) out.push_back(AnthropicTool{t.Name, t.Description, t.InputSchema}.ToJson());
  return out;
}

// Unlike the other two formats, the result has one element whatever the input: three tools give
// one record with three declarations, and no tools give one record with an empty list.
std::vector<base::OrderedJson> ToGemini(const std::vector<Tool>& tools) {
  GeminiTool g;
  for (const auto& t : tools) g.FunctionDeclarations.push_back({t.Name, t.Description, t.InputSchema});
  return {g.ToJson()};
}

ToolResult unknownToolResult(const std::string& name) {
  ToolResult r;
  r.Output = fmt::format("Unknown tool: {}", name);
  r.IsError = true;
  return r;
}

Toolkit& Toolkit::Register(std::vector<Tool> tools) {
  std::unique_lock lock(mu);
  for (auto& t : tools) {
    // Also catches a repeat inside the same batch, since earlier items are already in the map: a,
    // b, a stores a and b and logs the second a.
    if (byName.count(t.Name) != 0) {
      base::Logf("[corvantix] duplicate tool name {} \u2014 keeping first", base::Quote(t.Name));
      continue;
    }
    order.push_back(t.Name);
    // The key is copied out first because the next line moves the whole tool away, and the order
    // in which a call's arguments are evaluated is not fixed.
    std::string name = t.Name;
    byName.emplace(std::move(name), std::make_shared<const Tool>(std::move(t)));
  }
  return *this;
}

Toolkit& Toolkit::Register(Tool tool) {
  std::vector<Tool> one;
  // Moved in by push_back, as a braced list would copy the tool. The lock is left to the other
  // overload, since a shared_mutex must not be locked twice by one thread.
  one.push_back(std::move(tool));
  return Register(std::move(one));
}

std::vector<Tool> Toolkit::Tools() const {
  std::shared_lock lock(mu);
  std::vector<Tool> out;
  out.reserve(order.size());
  // The lookup is not checked: Register adds the name and its map entry under one lock and nothing
  // erases either. Code that removes tools would have to update both.
  for (const auto& name : order) out.push_back(*byName.find(name)->second);
  return out;
}

size_t Toolkit::size() const {
  std::shared_lock lock(mu);
  return order.size();
}

std::optional<Tool> Toolkit::Get(const std::string& name) const {
  std::shared_ptr<const Tool> t = Find(name);
  if (!t) return std::nullopt;
  // The copy is made after Find has released the lock; the shared pointer keeps the tool alive
  // meanwhile.
  return *t;
}

std::shared_ptr<const Tool> Toolkit::Find(std::string_view name) const {
  std::shared_lock lock(mu);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = byName.find(name);
  if (it == byName.end()) return nullptr;
  return it->second;
}

namespace {

// Runs one call of `tool` outside every lock.
base::Result<ToolResult> RunTool(const Tool& tool, const base::Json& args, const ToolContext* tc) {
  // Static, so the reference below can bind to it without a copy of either value. Concurrent calls
  // share it, which works because it is const and its initialization is thread-safe.
  static const base::Json kNoArgs = base::Json::object();
  const base::Json& a = args.is_null() ? kNoArgs : args;
  if (!tool.Execute) {
    // A declaration-only tool (relay) never reaches execution; refuse
    // rather than crash when one does.
    return base::Error::New(fmt::format("corvantix: tool {} has no execute function", base::Quote(tool.Name)));
  }
  return tool.Execute(a, tc);
}

}  // namespace

base::Result<ToolResult> Toolkit::executeCall(const base::Context& ctx, const std::string& name,
                                              const base::Json& args, const std::string& callID,
                                              const corvantix::Answer* answer) const {
  std::shared_ptr<const Tool> tool = Find(name);
  if (!tool) return unknownToolResult(name);
  // Lives on this stack frame, so the pointer handed to the tool is valid only until its Execute
  // returns.
  ToolContext tc;
  tc.Ctx = ctx;
  tc.Answer = answer;
  tc.CallID = callID;
  return RunTool(*tool, args, &tc);
}

base::Result<ToolResult> Toolkit::Execute(std::optional<base::Context> ctx, const std::string& name,
                                          const base::Json& args) const {
  std::shared_ptr<const Tool> tool = Find(name);
  if (!tool) return unknownToolResult(name);
  // The name is checked first, so an unknown tool gives the same result with or without a context.
  if (!ctx) return RunTool(*tool, args, nullptr);
  ToolContext tc;
  tc.Ctx = *ctx;
  return RunTool(*tool, args, &tc);
}

// Each of these converts a snapshot, so the lock is not held while JSON is built. The corvantix::
// prefix is needed because the member name hides the free function.
std::vector<base::OrderedJson> Toolkit::ToOpenAI() const { return corvantix::ToOpenAI(Tools()); }
std::vector<base::OrderedJson> Toolkit::ToAnthropic() const { return corvantix::ToAnthropic(Tools()); }
std::vector<base::OrderedJson> Toolkit::ToGemini() const { return corvantix::ToGemini(Tools()); }

void Toolkit::Close() {
  std::shared_ptr<McpSource> m = mcpSource();
  // Runs after the lock is released, so the close function may use the toolkit. The source stays
  // attached, so a second Close calls the function again.
  if (m && m->close) m->close();
}

std::map<std::string, corvantix::McpStatus> Toolkit::McpStatus() const {
  std::shared_ptr<McpSource> m = mcpSource();
  if (!m) return {};
  return m->Status;
}

std::string Toolkit::SkillsPrompt() const {
  std::shared_ptr<SkillPromptSource> s = skillSource();
  return s ? s->Prompt() : std::string();
}

void Toolkit::setMcpSource(std::shared_ptr<McpSource> s) {
  std::unique_lock lock(mu);
  // Dropping the previous pointer may destroy that source while the exclusive lock is held, so its
  // destructor must not call back into this toolkit. The same holds for the other setters.
  mcp = std::move(s);
}
std::shared_ptr<McpSource> Toolkit::mcpSource() const {
  std::shared_lock lock(mu);
  return mcp;
}
void Toolkit::setSkillSource(std::shared_ptr<SkillPromptSource> s) {
  std::unique_lock lock(mu);
  skill = std::move(s);
}
std::shared_ptr<SkillPromptSource> Toolkit::skillSource() const {
  std::shared_lock lock(mu);
  return skill;
}
void Toolkit::setA2AConfig(std::shared_ptr<A2AConfig> c) {
  std::unique_lock lock(mu);
  a2aConfig_ = std::move(c);
}
std::shared_ptr<A2AConfig> Toolkit::a2aConfig() const {
  std::shared_lock lock(mu);
  return a2aConfig_;
}
void Toolkit::setMcpServerConfig(std::shared_ptr<MCPServeConfig> c) {
  std::unique_lock lock(mu);
  mcpServerConfig_ = std::move(c);
}
std::shared_ptr<MCPServeConfig> Toolkit::mcpServerConfig() const {
  std::shared_lock lock(mu);
  return mcpServerConfig_;
}

std::vector<Tool> Tools(const Toolkit* tk) { return tk ? tk->Tools() : std::vector<Tool>{}; }

std::shared_ptr<const Tool> Find(const Toolkit* tk, std::string_view name) { return tk ? tk->Find(name) : nullptr; }

std::optional<Tool> Get(const Toolkit* tk, const std::string& name) {
  return tk ? tk->Get(name) : std::nullopt;
}

base::Result<ToolResult> executeCall(const Toolkit* tk, const base::Context& ctx, const std::string& name,
                                     const base::Json& args, const std::string& callID, const Answer* answer) {
  if (tk == nullptr) return unknownToolResult(name);
  return tk->executeCall(ctx, name, args, callID, answer);
}

base::Result<ToolResult> Execute(const Toolkit* tk, std::optional<base::Context> ctx, const std::string& name,
                                 const base::Json& args) {
  // A null toolkit answers as an empty one would, so the caller handles one kind of result.
  if (tk == nullptr) return unknownToolResult(name);
  return tk->Execute(std::move(ctx), name, args);
}

std::string SkillsPrompt(const Toolkit* tk) { return tk ? tk->SkillsPrompt() : std::string(); }

std::map<std::string, McpStatus> McpStatusOf(const Toolkit* tk) {
  return tk ? tk->McpStatus() : std::map<std::string, McpStatus>{};
}

}  // namespace corvantix
