// Content parts: one piece of a multimodal message (text, image, audio or
// file).
//
// A `ContentPart` is a plain value, copied freely. Non-text parts carry their
// content either inline (`Data`, standard base64 with padding) or by link
// (`URL`), plus a `MimeType`; `Validate` checks that, nothing checks it on
// construction. Errors met while a part was made travel inside it (`err`)
// and surface through `Err` and `Validate`.
//
// Inside a transcript (a list of base::Json messages) a part is stored as a
// JSON object with its exported keys ("type", "text", "mimeType", "data",
// "url", "name", each but "type" left out when empty) plus the private key
// "__corvantix_part", whose value is an object holding the part's private
// state ("err", "errKind", "path" when set). `PartToJson` writes that form,
// `IsPartJson` recognises it and `PartFromJson` reads it back (it also reads
// the plain map form a part takes after it went through JSON without the
// private key). Emission removes the private key before anything reaches a
// wire; `ExportJson` does the same for any value written out as JSON.
//
// Thread-safety: plain values and free functions; the media table is built
// once and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix {

// The provider wire of a client: "anthropic" selects the Anthropic Messages
// wire, every other value (the empty one included) the OpenAI style.
using ClientStyle = std::string;

// The private key that marks a part stored inside a transcript message.
inline constexpr std::string_view kPartKey = "__corvantix_part";

// One piece of a multimodal message.
struct ContentPart {
  std::string Type;      // "text", "image", "audio" or "file"
  std::string Text;      // text of a text part
  std::string MimeType;  // media type of a non-text part, e.g. "image/png"
  std::string Data;      // content as standard base64 (with padding)
  std::string URL;       // link to the content, in place of Data
  std::string Name;      // file name (file parts)
  base::Error err;       // library-internal: error met while the part was made
  std::string path;      // library-internal: file path kept with the part

  // The construction error; empty for a sound part.
  base::Error Err() const { return err; }
  // Decoded size of Data in bytes; 0 for empty or undecodable data.
  int64_t Bytes() const;
  // Rough token count: text bytes / 4, or Bytes() / 750 but at least 85.
  int64_t EstimatedTokens() const;
  // Short description, never the content: "{type:text, chars:5}",
  // "{type:image, mimeType:image/png, url}" or
  // "{type:image, mimeType:image/png, bytes:3}".
  std::string String() const;
  // Checks the part; `limit` > 0 caps the decoded size in bytes. Returns the
  // first failure: err, then (non-text only) both/neither of Data and URL,
  // missing MimeType, size over the limit.
  base::Error Validate(int64_t limit = 0) const;
  // "data:" + MimeType + ";base64," + Data.
  std::string dataURL() const;
  // True when Type is anything but "text".
  bool nonText() const { return Type != "text"; }
};

// A text part (call it as corvantix::Text inside types with a Text member).
ContentPart Text(std::string text);

// A validation or construction failure. Text: "corvantix: " + Msg.
// Kinds: "both", "neither", "mime", "size", "dataurl".
class PartError : public base::ErrorDetail {
 public:
  PartError(std::string kind, std::string msg);
  std::string Text() const override;
  std::string Kind;  // one of the kinds above
  std::string Msg;   // message without the "corvantix: " prefix
};

// Makes a PartError of `kind` with `msg`, as an error.
base::Error partErr(std::string kind, std::string msg);

// A part that a wire style has no block for. Text:
// "corvantix: the %q style has no block for a %q part (%s)" with Style,
// PartType and MimeType ("(no mime type)" when MimeType is empty).
class UnsupportedPartError : public base::ErrorDetail {
 public:
  UnsupportedPartError(std::string partType, std::string mimeType, ClientStyle style);
  std::string Text() const override;
  std::string PartType;  // kind of the refused part
  std::string MimeType;  // its media type, may be empty
  ClientStyle Style;     // the wire style that refused it
};

// Result of lookupMedia.
struct MediaLookup {
  std::string mimeType;  // e.g. "image/png"; empty when not found
  std::string kind;      // "image", "file" or "audio"; empty when not found
  bool found = false;    // true when the extension is in the media table
};

// Media type and kind of a file by its extension (the text after the last
// dot, when no slash or backslash follows it; compared in lower case).
MediaLookup lookupMedia(std::string_view path);

// A part of `kind` and `mimeType` holding `bytes` as standard base64.
ContentPart encodeBytes(std::string_view bytes, std::string mimeType, std::string kind);

// Result of parseDataURL.
struct DataURL {
  std::string mimeType;  // media type, parameters before ";base64" kept
  std::string payload;   // text after the first comma, unchecked
};

// Splits a base64 data URL (the leading "data:" is optional). Errors are
// PartError of kind "dataurl".
base::Result<DataURL> parseDataURL(std::string_view text);

// "%s (%s, %d bytes)" with Type, MimeType and Bytes().
std::string describePart(const ContentPart& p);

// The transcript form of a part: exported keys plus the private key.
base::Json PartToJson(const ContentPart& p);
// True when `j` is an object carrying the private part key.
bool IsPartJson(const base::Json& j);
// Reads a part from its transcript form or its plain map form: the keys
// "type", "text", "mimeType", "data", "url", "name" (missing or non-text
// values read as empty) and, when present, the private state.
ContentPart PartFromJson(const base::Json& j);

// The JSON form of a part (exported fields in order, empty ones but "type"
// left out), as written wherever a part crosses a JSON boundary.
base::OrderedJson PartToPublicJson(const ContentPart& p);

// `v` ready to be written as JSON: every part in transcript form becomes its
// public form (fields in order, private key gone); other objects keep their
// keys in sorted order.
base::OrderedJson ExportJson(const base::Json& v);

}  // namespace corvantix

// Formats a part with {} as its String() description.
template <>
struct fmt::formatter<corvantix::ContentPart> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const corvantix::ContentPart& p, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(p.String(), ctx);
  }
};
