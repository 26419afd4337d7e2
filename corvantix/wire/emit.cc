/*
 * Rewrites a transcript's messages into the form one provider accepts, as values or as JSON text.
 * anyParts decides first whether there is work to do; if not, the messages pass through with just
 * the private part key removed. Otherwise a partEmitter for the client's style walks them, partsOf
 * recognises lists of parts and encodePart turns a part into a wire block. A part that cannot be
 * sent ends in degrade, which picks between an error and a placeholder. Stripping the private key
 * is the last step, so lists that were passed over lose it too.
 */
#include "corvantix/wire/emit.h"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace corvantix::inline wire {

namespace {

using base::Json;

// Block types each wire accepts, by style key.
const std::map<std::string, std::set<std::string>>& blockAllowlist() {
  // encodePart checks the blocks it builds against these lists, so a new block type must be added
  // here as well as there, or it fails with the allow-list error.
  static const std::map<std::string, std::set<std::string>> lists = {
      {"openai", {"text", "image_url", "file", "input_audio"}},
      {"anthropic", {"text", "image", "document"}},
  };
  return lists;
}

bool isPartKind(const Json& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t == "text" || t == "image" || t == "audio" || t == "file";
}

// The text under `key` of the object `m`, empty when missing or no text.
std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A shallow copy of `m` without `drop`.
Json copyWithout(const Json& m, std::initializer_list<const char*> drop) {
  Json out = m;
  for (const char* k : drop) out.erase(k);
  return out;
}

// True when the private key sits at any depth under `v`. The search writes nothing and stops at
// the first hit, so callers use it to learn whether a message must be changed at all.
bool carriesPartKey(const Json& v) {
  // The containers walked as they are (a value that holds none is passed
  // over), on every message of every request.
  if (v.is_object()) {
    const Json::object_t& members = v.get_ref<const Json::object_t&>();
    if (members.find(kPartKey) != members.end()) return true;
    for (const auto& [k, x] : members) {
      if (x.is_structured() && carriesPartKey(x)) return true;
    }
  } else if (v.is_array()) {
    for (const Json& x : v.get_ref<const Json::array_t&>()) {
      if (x.is_structured() && carriesPartKey(x)) return true;
    }
  }
  return false;
}

// Drops the private part key everywhere under `v`, leaving every part that
// sits where no wire block is made in its public form.
void dropPartKey(Json& v) {
  if (v.is_object()) {
    // Erased before the walk, so the removed value's own contents are not visited.
    v.erase(std::string(kPartKey));
    for (auto& [k, x] : v.items()) dropPartKey(x);
  } else if (v.is_array()) {
    for (auto& x : v) dropPartKey(x);
  }
}

// `msgs` without private part keys; copies only the messages that hold one.
std::vector<Json> withoutPartKeys(std::vector<Json> msgs) {
  for (auto& m : msgs) {
    if (carriesPartKey(m)) dropPartKey(m);
  }
  return msgs;
}

// Lives for one emission.
class partEmitter {
 public:
  partEmitter(std::string style, int64_t maxBytes, std::string policy, bool* warned)
      : style_(std::move(style)), maxBytes_(maxBytes), policy_(std::move(policy)),
        warned_(warned) {}

  // Blocks of `parts`; `own` tells a message's own content (true) from the
  // parts of a tool result (false).
  base::Result<Json> blocks(const std::vector<ContentPart>& parts, bool own) {
    // Each part gives one block, in order: its encoding or a placeholder. The first refused part
    // ends the call with its error, and the blocks made so far are dropped.
    Json out = Json::array();
    for (const auto& p : parts) {
      if (base::Error err = p.Validate(0)) return err;  // never softened
      base::Error failure;
      // The limit itself is allowed: with a limit of 100, a part of 100 bytes is encoded and one
      // of 101 is not. An oversized part goes through degrade just like an unsupported kind, so
      // one policy settles both.
      if (maxBytes_ > 0 && p.Bytes() > maxBytes_) {
        failure = partErr("size", fmt::format("part is {} decoded bytes, over the {} byte limit",
                                              p.Bytes(), maxBytes_));
      } else {
        auto block = encodePart(style_, p);
        if (block.ok()) {
          out.push_back(std::move(*block));
          continue;
        }
        failure = block.error();
      }
      auto placeholder = degrade(failure, p, own);
      if (!placeholder.ok()) return placeholder.error();
      out.push_back(std::move(*placeholder));
    }
    return out;
  }

  // Holds the media of tool results in `pending` until the run of tool messages ends, since OpenAI
  // wants those messages directly after the assistant message that made the calls. Tool A with an
  // image, tool B with an image and a user message come out as tool A, tool B, one user message
  // with A's caption and image then B's, and last the original user message.
  base::Result<std::vector<Json>> emitOpenAI(const std::vector<Json>& msgs) {
    std::vector<Json> out;
    out.reserve(msgs.size() + 1);
    Json pending = Json::array();
    auto flush = [&] {
      if (pending.empty()) return;
      out.push_back(Json{{"role", "user"}, {"content", std::move(pending)}});
      pending = Json::array();
    };
    for (const auto& m : msgs) {
      if (!m.is_object()) {
        flush();
        out.push_back(m);
        continue;
      }
      if (textOf(m, "role") != "tool") {
        flush();
        auto c = m.find("content");
        std::optional<std::vector<ContentPart>> parts;
        if (c != m.end()) parts = partsOf(*c);
        if (!parts) {
          out.push_back(m);
          continue;
        }
        auto b = blocks(*parts, true);
        if (!b.ok()) return b.error();
        Json copy = m;
        copy["content"] = std::move(*b);
        out.push_back(std::move(copy));
        continue;
      }
      // A tool result: its text stays in the tool message, its media wait
      // for the user message after the run of tool messages.
      Json copy = copyWithout(m, {"parts", "name"});
      std::vector<ContentPart> texts, media;
      // A "parts" value that is no parts list adds nothing, yet the key is already gone from the
      // copy, so the tool message goes out with its text content alone.
      if (auto it = m.find("parts"); it != m.end()) {
        if (auto parts = partsOf(*it)) {
          for (auto& p : *parts) (p.Type == "text" ? texts : media).push_back(std::move(p));
        }
      }
      // With text parts the content turns into a list of blocks, the tool's own text first.
      // Without them the copied content stays as it was.
      if (!texts.empty()) {
        std::vector<ContentPart> all;
        all.push_back(Text(textOf(m, "content")));
        all.insert(all.end(), texts.begin(), texts.end());
        auto b = blocks(all, false);
        if (!b.ok()) return b.error();
        copy["content"] = std::move(*b);
      }
      out.push_back(std::move(copy));
      if (!media.empty()) {
        // The media leave the message that names their call, so a caption with tool name and call
        // id ties them to it. Several media of one call share one caption.
        pending.push_back(Json{{"type", "text"},
                               {"text", fmt::format("Output of tool {} ({}):", textOf(m, "name"),
                                                    textOf(m, "tool_call_id"))}});
        auto b = blocks(media, false);
        if (!b.ok()) return b.error();
        for (auto& block : *b) pending.push_back(std::move(block));
      }
    }
    // A transcript that ends in tool messages still has their media waiting here.
    flush();
    return out;
  }

  // Two shapes are rewritten: content that is wholly a parts list, and content whose elements hold
  // "parts". Everything else is copied through. One message in gives one message out, because
  // media need no message of their own here.
  base::Result<std::vector<Json>> emitAnthropic(const std::vector<Json>& msgs) {
    std::vector<Json> out;
    out.reserve(msgs.size());
    for (const auto& m : msgs) {
      auto c = m.is_object() ? m.find("content") : m.end();
      if (!m.is_object() || c == m.end()) {
        out.push_back(m);
        continue;
      }
      if (auto parts = partsOf(*c)) {
        auto b = blocks(*parts, true);
        if (!b.ok()) return b.error();
        Json copy = m;
        copy["content"] = std::move(*b);
        out.push_back(std::move(copy));
        continue;
      }
      if (!c->is_array()) {
        out.push_back(m);
        continue;
      }
      Json list = Json::array();
      bool changed = false;
      for (const auto& el : *c) {
        auto pit = el.is_object() ? el.find("parts") : el.end();
        if (!el.is_object() || pit == el.end()) {
          list.push_back(el);
          continue;
        }
        // Set even when the value turns out to be no parts list, because the copy has lost its
        // "parts" and "name" keys and must still replace the element.
        changed = true;
        Json copy = copyWithout(el, {"parts", "name"});
        if (auto parts = partsOf(*pit)) {
          // On this wire the media stay inside the tool-result block.
          std::vector<ContentPart> all;
          std::string text = textOf(el, "content");
          // An empty text is left out because the Messages API rejects empty text blocks.
          if (!text.empty()) all.push_back(Text(text));
          all.insert(all.end(), parts->begin(), parts->end());
          auto b = blocks(all, false);
          if (!b.ok()) return b.error();
          copy["content"] = std::move(*b);
        }
        list.push_back(std::move(copy));
      }
      if (!changed) {
        out.push_back(m);
        continue;
      }
      Json copy = m;
      copy["content"] = std::move(list);
      out.push_back(std::move(copy));
    }
    return out;
  }

 private:
  // The placeholder for `p`, or `err` when the policy refuses it.
  base::Result<Json> degrade(const base::Error& err, const ContentPart& p, bool own) {
    bool replace = policy_ == "text" || (policy_ != "error" && !own);
    if (!replace) return err;
    if (!*warned_) {
      *warned_ = true;
      base::Logf("[corvantix] {} \u2014 replaced with a text placeholder", err.message());
    }
    return unsupportedPlaceholder(p);
  }

  std::string style_;   // style key of the wire
  int64_t maxBytes_;    // MaxPartBytes
  std::string policy_;  // OnUnsupportedPart
  bool* warned_;        // set once a placeholder has been logged
};

}  // namespace

// Unknown and empty styles land on "openai", so a key from here is sure to have a list in
// blockAllowlist.
std::string styleKey(const ClientStyle& style) {
  return style == "anthropic" ? "anthropic" : "openai";
}

// The spelled-out cases are those where removing the prefix would give the wrong name:
// "audio/x-wav" must give "wav", not "x-wav". Others, such as "audio/flac", simply become "flac".
std::string audioFormat(const std::string& mimeType) {
  if (mimeType == "audio/mpeg" || mimeType == "audio/mp3") return "mp3";
  if (mimeType == "audio/wav" || mimeType == "audio/wave" || mimeType == "audio/x-wav") {
    return "wav";
  }
  return std::string(base::TrimPrefix(mimeType, "audio/"));
}

// Each branch fills `block` if the wire has a form for the part; a block still null afterwards
// means it has none. On "anthropic" that is the case for audio, on "openai" for a file or audio
// given by URL alone, since those two blocks are built from inline data.
base::Result<Json> encodePart(const std::string& key, const ContentPart& p) {
  const bool hasData = !p.Data.empty();
  Json block;
  if (p.Type == "text") {
    block = Json{{"type", "text"}, {"text", p.Text}};
  } else if (key == "anthropic") {
    if (p.Type == "image" || p.Type == "file") {
      Json source = hasData ? Json{{"type", "base64"}, {"media_type", p.MimeType}, {"data", p.Data}}
                            : Json{{"type", "url"}, {"url", p.URL}};
      block = Json{{"type", p.Type == "image" ? "image" : "document"}, {"source", source}};
    }
  } else if (p.Type == "image") {
    block = Json{{"type", "image_url"},
                 {"image_url", {{"url", hasData ? p.dataURL() : p.URL}}}};
  } else if (p.Type == "file") {
    if (hasData) {
      block = Json{{"type", "file"},
                   {"file", {{"filename", p.Name.empty() ? "file" : p.Name},
                             {"file_data", p.dataURL()}}}};
    }
  } else if (hasData) {
    block = Json{{"type", "input_audio"},
                 {"input_audio", {{"data", p.Data}, {"format", audioFormat(p.MimeType)}}}};
  }
  if (block.is_null()) {
    return base::Error::Make<UnsupportedPartError>(p.Type, p.MimeType, key);
  }
  const std::string type = block["type"].get<std::string>();
  const auto& lists = blockAllowlist();
  // Catches a branch above and the allow-lists getting out of step. A key that names neither wire
  // takes the OpenAI branches and is turned away here, since it has no list.
  auto list = lists.find(key);
  if (list == lists.end() || list->second.count(type) == 0) {
    return base::Error::Format("corvantix: block type {} is not in the {} allowlist for a {} part",
                               base::Quote(type), base::Quote(key), base::Quote(p.Type));
  }
  return block;
}

Json unsupportedPlaceholder(const ContentPart& p) {
  return Json{{"type", "text"},
              {"text", fmt::format("[unsupported {} part ({}, {} bytes)]", p.Type, p.MimeType,
                                   p.Bytes())}};
}

std::optional<std::vector<ContentPart>> partsOf(const Json& v) {
  // All or nothing: one element that is no part makes the whole list ordinary content. A list of a
  // text and a "tool_use" block is therefore left alone, while a list of text blocks only counts
  // as parts and is encoded anew.
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<ContentPart> parts;
  parts.reserve(v.size());
  for (const auto& el : v) {
    if (!el.is_object()) return std::nullopt;
    if (!IsPartJson(el)) {
      auto t = el.find("type");
      if (t == el.end() || !isPartKind(*t)) return std::nullopt;
    }
    parts.push_back(PartFromJson(el));
  }
  return parts;
}

// A false result skips the emitter altogether, so these tests must cover each place where the two
// emit functions look for parts. A shape added there and not here would go out unconverted.
bool anyParts(const std::vector<Json>& messages) {
  using namespace std::string_view_literals;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const Json::object_t& members = m.get_ref<const Json::object_t&>();
    if (members.find("parts"sv) != members.end()) return true;
    auto c = members.find("content"sv);
    if (c == members.end() || !c->second.is_array()) continue;  // parts come in a list only
    if (partsOf(c->second)) return true;
    for (const auto& el : c->second) {
      if (el.is_object() && el.contains("parts"sv)) return true;
    }
  }
  return false;
}

base::Result<std::vector<Json>> emitMessages(const std::vector<Json>& messages,
                                             const EmitOptions& opts) {
  // Parts left where the wire makes no block (a shape of the other wire, a
  // list that mixes parts with other values) go out in their public form:
  // their private state (error text, local path) never reaches a provider.
  if (!anyParts(messages)) return withoutPartKeys(messages);
  bool warned = false;
  partEmitter e(styleKey(opts.Style), opts.MaxPartBytes, opts.OnUnsupportedPart, &warned);
  auto out = styleKey(opts.Style) == "anthropic" ? e.emitAnthropic(messages)
                                                 : e.emitOpenAI(messages);
  if (!out.ok()) return out;
  return withoutPartKeys(std::move(*out));
}

base::Result<std::string> emitMessagesJson(const std::vector<Json>& messages, const EmitOptions& opts) {
  std::string out = "[";
  auto add = [&out](const Json& m) {
    // The opening bracket makes the length 1, so a comma is written from the second message on,
    // and an empty list gives "[]".
    if (out.size() > 1) out += ',';
    base::MarshalAppend(out, m);
  };
  // This branch must produce the same list as emitMessages does without parts; a change to one
  // needs the same change in the other.
  if (!anyParts(messages)) {
    // The messages as they are, written straight from the transcript.
    for (const Json& m : messages) {
      if (!carriesPartKey(m)) {
        add(m);
        continue;
      }
      Json copy = m;
      dropPartKey(copy);
      add(copy);
    }
  } else {
    base::Result<std::vector<Json>> list = emitMessages(messages, opts);
    if (!list.ok()) return list.error();
    for (const Json& m : *list) add(m);
  }
  out += ']';
  return out;
}

}  // namespace corvantix::wire
