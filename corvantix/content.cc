/*
 * Builds, checks and converts the pieces of a message. Parts are made as text, from raw bytes, or
 * read back from JSON; nothing rejects a bad one until Validate runs, and an error met earlier
 * rides along in the part. PartToJson and PartFromJson are a pair that must agree on member names,
 * both the open ones and those under the private key. ExportJson walks any JSON value and uses
 * that pair's marker to find parts and strip their private state. The media table is the only
 * shared state, and it is read-only.
 */
#include "corvantix/content.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"

namespace corvantix {

namespace {

struct MediaEntry {
  std::string mimeType;
  std::string kind;
};

// Extension (lower case, no dot) -> media type and kind; built once.
const std::map<std::string, MediaEntry>& mediaTable() {
  static const std::map<std::string, MediaEntry> table = {
      {"png", {"image/png", "image"}},        {"jpg", {"image/jpeg", "image"}},
      {"jpeg", {"image/jpeg", "image"}},      {"gif", {"image/gif", "image"}},
      {"webp", {"image/webp", "image"}},      {"pdf", {"application/pdf", "file"}},
      {"mp3", {"audio/mpeg", "audio"}},       {"wav", {"audio/wav", "audio"}},
  };
  return table;
}
// Built when the library is loaded, before any operation runs.
[[maybe_unused]] const auto& kMediaTableAtStart = mediaTable();

// Missing and non-string members both read as "", so a caller can't tell them apart. PartFromJson
// checks that it has an object before each use.
std::string StringMember(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

int64_t ContentPart::Bytes() const {
  if (Data.empty()) return 0;
  auto decoded = base::Base64Decode(Data);
  if (!decoded.ok()) return 0;
  return static_cast<int64_t>(decoded->size());
}

int64_t ContentPart::EstimatedTokens() const {
  if (Type == "text") return static_cast<int64_t>(Text.size()) / 4;
  // Integer division: 75,000 decoded bytes give 100, while 3,000 give 4 and are raised to 85. A
  // part with only a URL has 0 bytes here, so it also counts as 85.
  int64_t n = Bytes() / 750;
  return n < 85 ? 85 : n;
}

std::string ContentPart::String() const {
  // Doubled braces are fmt's escape for literal ones. The chars figure is the length in bytes, so
  // non-ASCII text shows more than its character count.
  if (Type == "text") return fmt::format("{{type:text, chars:{}}}", Text.size());
  if (!URL.empty()) return fmt::format("{{type:{}, mimeType:{}, url}}", Type, MimeType);
  return fmt::format("{{type:{}, mimeType:{}, bytes:{}}}", Type, MimeType, Bytes());
}

// The order decides which error is reported: a stored construction error hides the rest, and text
// parts leave before the content checks, so the limit doesn't apply to them.
base::Error ContentPart::Validate(int64_t limit) const {
  if (err) return err;
  if (Type == "text") return {};
  if (!Data.empty() && !URL.empty()) {
    return partErr("both", fmt::format("a {} part carries both data and url \u2014 exactly one is allowed",
                                       base::Quote(Type)));
  }
  if (Data.empty() && URL.empty()) {
    return partErr("neither", fmt::format("a {} part carries neither data nor url \u2014 exactly one is required",
                                          base::Quote(Type)));
  }
  if (MimeType.empty()) return partErr("mime", fmt::format("a {} part needs a mimeType", base::Quote(Type)));
  if (limit > 0) {
    // Bytes() decodes all of Data, so this runs only when a limit is set. A part with only a URL
    // measures 0 and passes whatever the limit.
    int64_t n = Bytes();
    if (n > limit) {
      return partErr("size", fmt::format("part is {} decoded bytes, over the {} byte limit", n, limit));
    }
  }
  return {};
}

std::string ContentPart::dataURL() const { return "data:" + MimeType + ";base64," + Data; }

ContentPart Text(std::string text) {
  ContentPart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

PartError::PartError(std::string kind, std::string msg) : Kind(std::move(kind)), Msg(std::move(msg)) {}

std::string PartError::Text() const { return "corvantix: " + Msg; }

// Made with its concrete type so that PartToJson can get Kind and Msg back through As<PartError>.
base::Error partErr(std::string kind, std::string msg) {
  return base::Error::Make<PartError>(std::move(kind), std::move(msg));
}

UnsupportedPartError::UnsupportedPartError(std::string partType, std::string mimeType, ClientStyle style)
    : PartType(std::move(partType)), MimeType(std::move(mimeType)), Style(std::move(style)) {}

std::string UnsupportedPartError::Text() const {
  return fmt::format("corvantix: the {} style has no block for a {} part ({})", base::Quote(Style),
                     base::Quote(PartType), MimeType.empty() ? "(no mime type)" : MimeType);
}

MediaLookup lookupMedia(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot + 1);
  // The last dot may belong to a folder: "v1.2/readme" yields "2/readme", which is no extension.
  // "photo.PNG" yields "PNG", lowered to match the table; a trailing dot yields "", which the
  // table doesn't hold.
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return {};
  const auto& table = mediaTable();
  auto it = table.find(base::ToLowerAscii(ext));
  if (it == table.end()) return {};
  return MediaLookup{it->second.mimeType, it->second.kind, true};
}

ContentPart encodeBytes(std::string_view bytes, std::string mimeType, std::string kind) {
  ContentPart p;
  p.Type = std::move(kind);
  p.MimeType = std::move(mimeType);
  p.Data = base::Base64Encode(bytes);
  return p;
}

// Traced on "data:image/png;base64,AAAA": the prefix goes, the first comma splits head
// "image/png;base64" from payload "AAAA", and the suffix is trimmed to leave "image/png". The
// payload is not decoded here. The pieces are views into the input, so the result copies them into
// its own strings.
base::Result<DataURL> parseDataURL(std::string_view text) {
  std::string_view rest = text;
  if (rest.substr(0, 5) == "data:") rest.remove_prefix(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return partErr("dataurl", "malformed data: URL \u2014 no comma");
  std::string_view head = rest.substr(0, comma);
  std::string_view payload = rest.substr(comma + 1);
  if (head.find(";base64") == std::string_view::npos) {
    return partErr("dataurl", "only base64 data: URLs are supported");
  }
  std::string_view mime = base::TrimSuffix(head, ";base64");
  if (mime.empty()) return partErr("dataurl", "data: URL carries no mime type");
  return DataURL{std::string(mime), std::string(payload)};
}

std::string describePart(const ContentPart& p) {
  return fmt::format("{} ({}, {} bytes)", p.Type, p.MimeType, p.Bytes());
}

namespace {

// The members of a part anyone may see, into j (a Json or an OrderedJson):
// the type always, the rest when set.
template <typename J>
void putPublicMembers(J& j, const ContentPart& p) {
  // In an OrderedJson the order of these assignments is the order of the written keys, so moving a
  // line changes the public output.
  j["type"] = p.Type;
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.MimeType.empty()) j["mimeType"] = p.MimeType;
  if (!p.Data.empty()) j["data"] = p.Data;
  if (!p.URL.empty()) j["url"] = p.URL;
  if (!p.Name.empty()) j["name"] = p.Name;
}

}  // namespace

base::Json PartToJson(const ContentPart& p) {
  base::Json j = base::Json::object();
  putPublicMembers(j, p);
  base::Json priv = base::Json::object();
  if (p.err) {
    priv["err"] = p.err.message();
    // Only a PartError has a kind and message to store separately; other errors keep just their
    // message text.
    if (const auto* pe = p.err.As<PartError>()) {
      priv["errKind"] = pe->Kind;
      priv["errMsg"] = pe->Msg;
    }
  }
  if (!p.path.empty()) priv["path"] = p.path;
  // Written even when there is no private state, because IsPartJson goes by the key's presence
  // alone.
  j[std::string(kPartKey)] = std::move(priv);
  return j;
}

bool IsPartJson(const base::Json& j) { return j.is_object() && j.contains(std::string(kPartKey)); }

ContentPart PartFromJson(const base::Json& j) {
  ContentPart p;
  if (!j.is_object()) return p;
  p.Type = StringMember(j, "type");
  p.Text = StringMember(j, "text");
  p.MimeType = StringMember(j, "mimeType");
  p.Data = StringMember(j, "data");
  p.URL = StringMember(j, "url");
  p.Name = StringMember(j, "name");
  auto priv = j.find(std::string(kPartKey));
  if (priv != j.end() && priv->is_object()) {
    std::string kind = StringMember(*priv, "errKind");
    std::string msg = StringMember(*priv, "errMsg");
    std::string text = StringMember(*priv, "err");
    if (!kind.empty()) {
      // Rebuilt from the bare message, since PartError::Text() adds the "corvantix: " prefix
      // itself. An error stored without a kind comes back as a plain error with the same text.
      p.err = partErr(kind, msg);
    } else if (!text.empty()) {
      p.err = base::Error::New(text);
    }
    p.path = StringMember(*priv, "path");
  }
  return p;
}

base::OrderedJson PartToPublicJson(const ContentPart& p) {
  base::OrderedJson j = base::OrderedJson::object();
  putPublicMembers(j, p);
  return j;
}

base::OrderedJson ExportJson(const base::Json& v) {
  // Must come before the general object case, which would copy the private key out like any other
  // member. Going through ContentPart also drops members that a part has no field for.
  if (IsPartJson(v)) return PartToPublicJson(PartFromJson(v));
  if (v.is_object()) {
    base::OrderedJson out = base::OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ExportJson(it.value());
    return out;
  }
  if (v.is_array()) {
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& e : v) out.push_back(ExportJson(e));
    return out;
  }
  return base::OrderedJson(v);
}

}  // namespace corvantix
