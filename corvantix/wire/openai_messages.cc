/*
 * Converts a conversation in OpenAI form, with its tools and tool choice, to Anthropic form.
 * openAIMessagesToAnthropic walks the messages once, setting system texts apart and holding tool
 * results until their run ends. User content given as a list takes two steps: contentArrayParts
 * reads the blocks into ContentPart values, and translateContentArray writes those out through the
 * encodePart that emission also uses. Values of an unexpected type mostly read as empty text or
 * null, which callers then skip.
 */
#include "corvantix/wire/openai_messages.h"

#include "base/json/json.h"
#include "corvantix/wire/emit.h"
#include "corvantix/wire/provider_request.h"

namespace corvantix::inline wire {
namespace {

// The text under `key` of an object, or "".
std::string textAt(const base::Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The object under `key` of an object, or null.
const base::Json* mapAt(const base::Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  return asJSONMap(*it);
}

ContentPart textPart(std::string text) {
  ContentPart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

}  // namespace

// The result points at the argument itself, and mapAt's points into its parent, so neither may be
// kept after that value changes or goes away.
const base::Json* asJSONMap(const base::Json& v) { return v.is_object() ? &v : nullptr; }

std::vector<base::Json> normalizeMessages(const std::vector<base::Json>& messages) {
  std::vector<base::Json> out;
  for (const base::Json& m : messages) {
    if (asJSONMap(m) != nullptr) out.push_back(m);
  }
  return out;
}

std::string contentText(const base::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  // The block type is not looked at: a text "a", an image and a text "b" give "ab".
  for (const base::Json& b : content) out += textAt(b, "text");
  return out;
}

std::vector<TranslatedToolCall> toolCallsOf(const base::Json& message) {
  std::vector<TranslatedToolCall> out;
  if (!message.is_object()) return out;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return out;
  for (const base::Json& c : *calls) {
    if (asJSONMap(c) == nullptr) continue;
    const base::Json* fn = mapAt(c, "function");
    if (fn == nullptr) continue;
    TranslatedToolCall tc{textAt(c, "id"), textAt(*fn, "name"), textAt(*fn, "arguments")};
    // textAt gives "" for arguments sent as an object, so this second look picks those up. Missing
    // arguments stay "".
    if (tc.Arguments.empty()) {
      if (const base::Json* obj = mapAt(*fn, "arguments")) tc.Arguments = base::Marshal(*obj);
    }
    out.push_back(std::move(tc));
  }
  return out;
}

std::pair<std::vector<base::Json>, std::string> openAIMessagesToAnthropic(const std::vector<base::Json>& messages) {
  std::vector<base::Json> out;
  std::vector<std::string> systems;
  base::Json pending = base::Json::array();
  // Puts consecutive tool results into one user message, because the Messages API expects the
  // results of parallel calls together, right after the tool_use blocks. An assistant message with
  // two calls, two tool messages and a user message become assistant, user with two tool_result
  // blocks, user.
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back({{"role", "user"}, {"content", std::move(pending)}});
    pending = base::Json::array();
  };
  for (const base::Json& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = textAt(m, "role");
    const base::Json content = m.contains("content") ? m["content"] : base::Json();
    if (role == "tool" || role == "function") {
      base::Json block = {{"type", "tool_result"}, {"content", contentText(content)}};
      if (std::string id = textAt(m, "tool_call_id"); !id.empty()) block["tool_use_id"] = id;
      pending.push_back(std::move(block));
    } else if (role == "system" || role == "developer") {
      // The branches other than the tool one flush first, so waiting results land before whatever
      // follows them.
      flush();
      // Empty texts are not gathered, so the join below adds no stray blank lines.
      if (std::string t = contentText(content); !t.empty()) systems.push_back(std::move(t));
    } else if (role == "assistant") {
      flush();
      base::Json blocks = base::Json::array();
      // An assistant message that only calls tools often has null content; it gets no text block,
      // since the API rejects empty ones.
      if (std::string t = contentText(content); !t.empty()) blocks.push_back({{"type", "text"}, {"text", t}});
      for (const TranslatedToolCall& c : toolCallsOf(m)) {
        blocks.push_back({{"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", safeJSONArgs(c.Arguments)}});
      }
      if (!blocks.empty()) out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    } else {
      // Takes "user" and also a missing or unknown role; both go out as user messages.
      flush();
      if (content.is_array() && !content.empty()) {
        base::Json c = translateContentArray(content);
        if (!c.is_null()) out.push_back({{"role", "user"}, {"content", std::move(c)}});
      } else if (std::string t = contentText(content); !t.empty()) {
        out.push_back({{"role", "user"}, {"content", t}});
      }
    }
  }
  // A conversation that ends in tool results still has them waiting here.
  flush();
  std::string system;
  for (size_t i = 0; i < systems.size(); ++i) {
    if (i > 0) system += "\n\n";
    system += systems[i];
  }
  return {std::move(out), std::move(system)};
}

std::vector<base::Json> openAIToolsToAnthropic(const std::vector<base::Json>& tools) {
  std::vector<base::Json> out;
  for (const base::Json& t : tools) {
    if (asJSONMap(t) == nullptr) continue;
    if (const base::Json* fn = mapAt(t, "function")) {
      std::string name = textAt(*fn, "name");
      if (name.empty()) continue;
      base::Json decl = {{"name", name}};
      if (std::string d = textAt(*fn, "description"); !d.empty()) decl["description"] = d;
      const base::Json* params = mapAt(*fn, "parameters");
      // Anthropic requires an input_schema, so a function without parameters gets an object schema
      // with no properties.
      decl["input_schema"] =
          params != nullptr ? *params : base::Json{{"type", "object"}, {"properties", base::Json::object()}};
      out.push_back(std::move(decl));
    } else if (t.contains("name")) {
      out.push_back(t);
    }
  }
  return out;
}

std::optional<base::Json> openAIToolChoiceToAnthropic(const base::Json& choice) {
  if (choice.is_string()) {
    const std::string& s = choice.get_ref<const std::string&>();
    if (s == "none") return base::Json{{"type", "none"}};
    if (s == "required" || s == "any") return base::Json{{"type", "any"}};
    // "auto" can be left out because it is the API's default when tools are given.
    return std::nullopt;
  }
  if (const base::Json* fn = mapAt(choice, "function")) {
    if (std::string name = textAt(*fn, "name"); !name.empty()) return base::Json{{"type", "tool"}, {"name", name}};
  }
  return std::nullopt;
}

ContentPart fromWireURL(const std::string& kind, const std::string& url) {
  ContentPart p;
  p.Type = kind;
  // rfind from position 0 compares only the start, without searching the rest of a long URL.
  if (url.rfind("data:", 0) == 0) {
    if (base::Result<DataURL> d = parseDataURL(url); d.ok()) {
      p.MimeType = d->mimeType;
      p.Data = d->payload;
      return p;
    }
  }
  p.URL = url;
  return p;
}

std::vector<ContentPart> contentArrayParts(const base::Json& blocks) {
  std::vector<ContentPart> out;
  if (!blocks.is_array()) return out;
  for (const base::Json& b : blocks) {
    if (asJSONMap(b) == nullptr) continue;
    const std::string type = textAt(b, "type");
    const base::Json* file = mapAt(b, "file");
    if (type == "text") {
      out.push_back(textPart(textAt(b, "text")));
    } else if (type == "file" && file != nullptr) {
      ContentPart p = fromWireURL("file", textAt(*file, "file_data"));
      if (p.Name.empty()) p.Name = textAt(*file, "filename");
      out.push_back(std::move(p));
    } else if (type == "file" || type == "image" || type == "audio") {
      ContentPart p;
      p.Type = type;
      p.MimeType = textAt(b, "mimeType");
      p.Data = textAt(b, "data");
      p.URL = textAt(b, "url");
      p.Name = textAt(b, "name");
      out.push_back(std::move(p));
    } else if (type == "image_url") {
      const base::Json* iu = mapAt(b, "image_url");
      out.push_back(fromWireURL("image", iu != nullptr ? textAt(*iu, "url") : std::string()));
    } else if (type == "input_audio") {
      const base::Json* ia = mapAt(b, "input_audio");
      ContentPart p;
      p.Type = "audio";
      std::string format = ia != nullptr ? textAt(*ia, "format") : std::string();
      p.Data = ia != nullptr ? textAt(*ia, "data") : std::string();
      // Undoes audioFormat for the usual formats: "mp3" gives "audio/mpeg" and "wav" gives
      // "audio/wav".
      p.MimeType = format == "mp3" ? "audio/mpeg" : "audio/" + format;
      out.push_back(std::move(p));
    } else if (std::string t = textAt(b, "text"); !t.empty()) {
      out.push_back(textPart(std::move(t)));
    }
  }
  return out;
}

base::Json translateContentArray(const base::Json& blocks) {
  std::vector<ContentPart> parts = contentArrayParts(blocks);
  if (parts.empty()) return nullptr;
  bool allText = true;
  for (const ContentPart& p : parts) allText = allText && p.Type == "text";
  if (allText) {
    std::string joined;
    for (const ContentPart& p : parts) joined += p.Text;
    if (joined.empty()) return nullptr;
    return joined;
  }
  base::Json out = base::Json::array();
  // Adjacent texts gather in `run` until another kind of part comes. Text "a", text "b", an image
  // and text "c" give three blocks: "ab", the image, "c".
  std::string run;
  bool inRun = false;
  auto endRun = [&] {
    if (inRun && !run.empty()) out.push_back({{"type", "text"}, {"text", run}});
    run.clear();
    inRun = false;
  };
  for (const ContentPart& p : parts) {
    if (p.Type == "text") {
      run += p.Text;
      inRun = true;
      continue;
    }
    endRun();
    // OnUnsupportedPart is not consulted here, unlike in emitMessages: when encoding fails, a
    // placeholder takes the part's place and the loop goes on.
    base::Result<base::Json> block = encodePart("anthropic", p);
    out.push_back(block.ok() ? *block : unsupportedPlaceholder(p));
  }
  // Writes the text after the last non-text part, the "c" of the example, which would otherwise be
  // lost.
  endRun();
  return out;
}

}  // namespace corvantix::wire
