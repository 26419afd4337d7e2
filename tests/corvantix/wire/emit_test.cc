/*
 * Checks how transcript messages holding content parts become wire messages in the "openai" and
 * "anthropic" styles, and when a part is refused or replaced by a text placeholder. Small builders
 * make parts from bytes or a URL, put them into message Json through PartToJson, and emitMessages
 * turns the messages into blocks that are compared with hand-written wire Json. Tables further
 * down call the helpers directly: encodePart, partsOf, anyParts, audioFormat, styleKey and
 * unsupportedPlaceholder. Tests that count warnings must create their LogCapture before the
 * emission they watch.
 */
#include "corvantix/wire/emit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/base64.h"
#include "base/log.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix {
namespace {

using testlog::LogCapture;

using base::Json;

// The payload is a run of 'x', so its decoded size is exactly the number passed in, which the size
// limit and the placeholder texts depend on. With 3 bytes, Data holds the four characters "eHh4".
ContentPart media(const std::string& kind, const std::string& mime, size_t bytes) {
  return encodeBytes(std::string(bytes, 'x'), mime, kind);
}

// Data stays empty, which matters because a part must carry exactly one of data and URL.
ContentPart byURL(const std::string& kind, const std::string& mime, const std::string& url) {
  ContentPart p;
  p.Type = kind;
  p.MimeType = mime;
  p.URL = url;
  return p;
}

// Going through PartToJson gives the same form a transcript holds, including the private part key
// that must be gone after emission.
Json parts(std::initializer_list<ContentPart> ps) {
  Json out = Json::array();
  for (const auto& p : ps) out.push_back(PartToJson(p));
  return out;
}

// Tests that leave max at 0 send parts of several bytes without a size error, so 0 does not act as
// a limit of zero bytes. An empty policy lets the default for the part's place apply.
EmitOptions opts(const std::string& style, int64_t max = 0, const std::string& policy = "") {
  EmitOptions o;
  o.Style = style;
  o.MaxPartBytes = max;
  o.OnUnsupportedPart = policy;
  return o;
}

// True when no object anywhere in `v` carries the private part key.
bool noPrivateKeys(const Json& v) {
  // The key is looked for on the object itself before its values are searched, so a hit at any
  // depth ends the walk. Only keys count: a string value with the same text falls through to the
  // final true.
  if (v.is_object()) {
    if (v.contains(std::string(kPartKey))) return false;
    for (const auto& [k, x] : v.items()) {
      if (!noPrivateKeys(x)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (!noPrivateKeys(x)) return false;
    }
  }
  return true;
}

// An empty list passes, so callers should also check that the emission returned what they expect.
bool carriesKeyNowhere(const std::vector<Json>& msgs) {
  for (const auto& m : msgs) {
    if (!noPrivateKeys(m)) return false;
  }
  return true;
}

// The list holds near misses on purpose: an array of wire blocks, an empty content array and a
// message that is a bare string. The tool message keeps its name here, while one that has a parts
// key loses it, as OpenAIToolMediaMoveIntoOneUserMessage shows.
TEST(Emit, ListWithoutPartsComesBackAsItIs) {
  const std::vector<Json> msgs = {
      Json{{"role", "system"}, {"content", "sys"}},
      Json{{"role", "user"}, {"content", "hi"}},
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "tool_use"}, {"id", "t1"}}})}},
      Json{{"role", "tool"}, {"name", "lookup"}, {"tool_call_id", "t1"}, {"content", "42"}},
      Json("not a map"),
      Json{{"role", "user"}, {"content", Json::array()}},
  };
  // The empty style is run as well, because passing a list through must not depend on a style
  // being set.
  for (const char* style : {"openai", "anthropic", ""}) {
    auto got = emitMessages(msgs, opts(style));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, msgs) << style;
    EXPECT_EQ((*got)[3]["name"], "lookup");
  }
  EXPECT_FALSE(anyParts(msgs));
}

// Blocks keep the order of the parts, and a message key the emitter has no use for, such as
// x-extra, survives the rewrite.
TEST(Emit, OpenAIUserContentPartsBecomeBlocks) {
  ContentPart img = media("image", "image/jpeg", 4);
  const std::vector<Json> msgs = {
      Json{{"role", "user"}, {"x-extra", 7}, {"content", parts({img, Text("what is this?")})}}};
  const std::vector<Json> before = msgs;
  auto got = emitMessages(msgs, opts("openai"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<Json> want = {Json{
      {"role", "user"},
      {"x-extra", 7},
      {"content",
       Json::array({Json{{"type", "image_url"},
                         {"image_url", {{"url", "data:image/jpeg;base64," + img.Data}}}},
                    Json{{"type", "text"}, {"text", "what is this?"}}})}}};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(msgs, before);  // the transcript is untouched
}

// Media of neighbouring tool messages are held back and sent as one user message once the run of
// tool messages ends. Each image follows a heading made from the tool's name and call id, since
// the image no longer sits beside its result.
TEST(Emit, OpenAIToolMediaMoveIntoOneUserMessage) {
  ContentPart a = media("image", "image/png", 3);
  ContentPart b = media("image", "image/png", 6);
  const std::vector<Json> msgs = {
      Json{{"role", "assistant"}, {"content", ""}},
      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "shot"}, {"content", "one"},
           {"parts", parts({a})}},
      Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"name", "snap"}, {"content", "two"},
           {"parts", parts({b})}},
      Json{{"role", "assistant"}, {"content", "done"}},
  };
  const std::vector<Json> before = msgs;
  auto got = emitMessages(msgs, opts("openai"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Builds the expected block from dataURL(), so the mime type and base64 text are those of the
  // part itself.
  auto imageBlock = [](const ContentPart& p) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", p.dataURL()}}}};
  };
  // Both tool replies stay next to each other, directly after the assistant message; emitting the
  // first image between them would split the run. The name moves into the heading and is absent
  // from the tool messages on the wire.
  const std::vector<Json> want = {
      msgs[0],
      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "one"}},
      Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "two"}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "Output of tool shot (c1):"}},
                                    imageBlock(a),
                                    Json{{"type", "text"}, {"text", "Output of tool snap (c2):"}},
                                    imageBlock(b)})}},
      msgs[3],
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(msgs, before);
}

// The number 17 is no message, yet it ends the run of tool messages just as an assistant message
// would. If it were copied first, the image would land after it and the order would change.
TEST(Emit, OpenAIPendingMediaFlushBeforeNonMaps) {
  const std::vector<Json> msgs = {
      Json{{"role", "tool"}, {"content", "x"}, {"parts", parts({media("image", "image/png", 1)})}},
      Json(17),
  };
  auto got = emitMessages(msgs, opts("openai"));
  ASSERT_TRUE(got.ok());
  // Three entries: the tool message, the user message with the held image, then the 17.
  ASSERT_EQ(got->size(), 3u);
  // Missing name and call id read as empty in the heading.
  EXPECT_EQ((*got)[1]["content"][0]["text"], "Output of tool  ():");
  EXPECT_EQ((*got)[2], Json(17));
}

// Text parts, unlike media, can stay inside the tool message, so no heading and no extra user
// message are needed for them.
TEST(Emit, OpenAIToolTextParts) {
  // Two text parts: content becomes three text blocks, the message's own first.
  const std::vector<Json> withTexts = {
      Json{{"role", "tool"}, {"tool_call_id", "c"}, {"name", "t"}, {"content", "own"},
           {"parts", parts({Text("p1"), Text("p2")})}}};
  auto got = emitMessages(withTexts, opts("openai"));
  ASSERT_TRUE(got.ok());
  // A size of 1 shows that no user message was added behind the tool message.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0],
            (Json{{"role", "tool"},
                  {"tool_call_id", "c"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", "own"}},
                                           Json{{"type", "text"}, {"text", "p1"}},
                                           Json{{"type", "text"}, {"text", "p2"}}})}}));

  // Text parts beside a non-text content: the own block is empty.
  const std::vector<Json> oddContent = {
      Json{{"role", "tool"}, {"content", 5}, {"parts", parts({Text("p")})}}};
  got = emitMessages(oddContent, opts("openai"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0]["content"][0], (Json{{"type", "text"}, {"text", ""}}));

  // Only media: the content stays a text; parts that are no list are dropped.
  const std::vector<Json> noTexts = {
      Json{{"role", "tool"}, {"name", "t"}, {"content", "own"}, {"parts", Json::array()}}};
  // Even an empty parts list sends the message through the rewrite: the parts and name keys are
  // gone, and the content remains the plain string "own" and not an array with one block.
  got = emitMessages(noTexts, opts("openai"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<Json>{Json{{"role", "tool"}, {"content", "own"}}}));
}

// Runs encodePart alone, without the size limit or the policy, so each row shows just which block
// a style has for a kind of part and where its data or URL goes.
TEST(Emit, EncodePartTable) {
  ContentPart img = media("image", "image/png", 3);
  ContentPart pdf = media("file", "application/pdf", 5);
  pdf.Name = "report.pdf";
  // Same as pdf but without a name, to reach the fallback filename "file" in the OpenAI block.
  ContentPart pdfNoName = media("file", "application/pdf", 5);
  ContentPart mp3 = media("audio", "audio/mpeg", 2);
  ContentPart imgURL = byURL("image", "image/png", "https://x/a.png");
  ContentPart pdfURL = byURL("file", "application/pdf", "https://x/a.pdf");
  ContentPart audioURL = byURL("audio", "audio/wav", "https://x/a.wav");
  struct Case {
    std::string name;
    std::string style;
    ContentPart part;
    Json want;  // null: refused with an UnsupportedPartError
  };
  // The two styles refuse different things. OpenAI takes inline data for every kind here but a URL
  // only for images; Anthropic takes images and PDFs in both forms and has no audio block at all.
  const std::vector<Case> cases = {
      {"openai text", "openai", Text("hi"), Json{{"type", "text"}, {"text", "hi"}}},
      {"openai image data", "openai", img,
       Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + img.Data}}}}},
      {"openai image url", "openai", imgURL,
       Json{{"type", "image_url"}, {"image_url", {{"url", "https://x/a.png"}}}}},
      {"openai file data", "openai", pdf,
       Json{{"type", "file"},
            {"file", {{"filename", "report.pdf"}, {"file_data", pdf.dataURL()}}}}},
      {"openai file without name", "openai", pdfNoName,
       Json{{"type", "file"}, {"file", {{"filename", "file"}, {"file_data", pdfNoName.dataURL()}}}}},
      {"openai file url", "openai", pdfURL, nullptr},
      {"openai audio data", "openai", mp3,
       Json{{"type", "input_audio"}, {"input_audio", {{"data", mp3.Data}, {"format", "mp3"}}}}},
      {"openai audio url", "openai", audioURL, nullptr},
      {"anthropic text", "anthropic", Text("hi"), Json{{"type", "text"}, {"text", "hi"}}},
      {"anthropic image data", "anthropic", img,
       Json{{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", img.Data}}}}},
      {"anthropic image url", "anthropic", imgURL,
       Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x/a.png"}}}}},
      {"anthropic file data", "anthropic", pdf,
       Json{{"type", "document"},
            {"source",
             {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", pdf.Data}}}}},
      {"anthropic file url", "anthropic", pdfURL,
       Json{{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://x/a.pdf"}}}}},
      {"anthropic audio data", "anthropic", mp3, nullptr},
      {"anthropic audio url", "anthropic", audioURL, nullptr},
  };
  for (const auto& c : cases) {
    auto got = encodePart(c.style, c.part);
    // The nullptr in a row becomes a null Json, which no encoded block can equal, so it can mark a
    // refusal without another field.
    if (c.want.is_null()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // As returns null when the error is of another type, so the pointer is asserted before its
      // fields are read.
      auto* u = got.error().As<UnsupportedPartError>();
      ASSERT_NE(u, nullptr) << c.name << ": " << got.error().message();
      EXPECT_EQ(u->PartType, c.part.Type) << c.name;
      EXPECT_EQ(u->MimeType, c.part.MimeType) << c.name;
      EXPECT_EQ(u->Style, c.style) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // A style key without an allow-list admits no block at all.
  auto odd = encodePart("other", Text("hi"));
  // encodePart uses the style key as it is given. Had it been mapped through styleKey, "other"
  // would have become "openai" and the text part would have passed.
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(),
            "corvantix: block type \"text\" is not in the \"other\" allowlist for a \"text\" part");
}

// Several mime types share one format, as audio/wave and audio/x-wav both give "wav". A type the
// function does not know comes back unchanged and is not an error.
TEST(Emit, AudioFormatTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},   {"audio/wav", "wav"},
      {"audio/wave", "wav"}, {"audio/x-wav", "wav"}, {"audio/ogg", "ogg"},
      {"audio/flac", "flac"}, {"video/webm", "video/webm"}, {"", ""},
  };
  for (const auto& [mime, want] : cases) {
    EXPECT_EQ(audioFormat(mime), want) << mime;
    // The same format reaches the wire through a user message.
    const std::vector<Json> msgs = {
        Json{{"role", "user"}, {"content", parts({media("audio", mime.empty() ? "a" : mime, 2)})}}};
    // Emission refuses a part without a mime type, as InvalidPartsFailUnderEveryPolicy shows for
    // an image. The empty row is therefore checked on audioFormat alone, and the message built
    // with "a" is not sent.
    if (mime.empty()) continue;
    auto got = emitMessages(msgs, opts("openai"));
    ASSERT_TRUE(got.ok()) << mime;
    EXPECT_EQ((*got)[0]["content"][0]["input_audio"]["format"], want) << mime;
  }
}

// In a user message's own content, only the policy "text" permits a placeholder. An unknown policy
// such as "whatever" behaves like "error", so a misspelt setting cannot silently drop content.
TEST(Emit, AnthropicRefusesAudioInOwnContent) {
  const std::vector<Json> msgs = {
      Json{{"role", "user"}, {"content", parts({media("audio", "audio/mpeg", 2)})}}};
  for (const char* policy : {"", "error", "whatever"}) {
    auto got = emitMessages(msgs, opts("anthropic", 0, policy));
    ASSERT_FALSE(got.ok()) << policy;
    EXPECT_EQ(got.error().message(),
              "corvantix: the \"anthropic\" style has no block for a \"audio\" part (audio/mpeg)");
    EXPECT_NE(got.error().As<UnsupportedPartError>(), nullptr);
  }
  // Created after the refusals above, so the count of one belongs to the emission with the "text"
  // policy alone.
  LogCapture logs;
  auto got = emitMessages(msgs, opts("anthropic", 0, "text"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(logs.lines().size(), 1u);
  // The 2 is the decoded size; the base64 text of those two bytes is four characters long.
  EXPECT_EQ((*got)[0]["content"][0],
            (Json{{"type", "text"}, {"text", "[unsupported audio part (audio/mpeg, 2 bytes)]"}}));
}

// Runs under the empty policy, which refuses audio in own content but replaces it with a
// placeholder inside a tool result. The blocks start with the result's own text and then follow
// the order of the parts.
TEST(Emit, AnthropicToolResultKeepsMediaAndDegradesAudio) {
  ContentPart img = media("image", "image/png", 3);
  ContentPart wav = media("audio", "audio/wav", 9);
  ContentPart mp3 = media("audio", "audio/mpeg", 4);
  const Json toolUse = Json{{"type", "tool_use"}, {"id", "t1"}};
  const std::vector<Json> msgs = {
      Json{{"role", "assistant"}, {"content", Json::array({toolUse})}},
      Json{{"role", "user"},
           {"content",
            Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"name", "rec"},
                              {"content", "recorded"}, {"parts", parts({img, wav, mp3})}},
                         Json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"name", "x"},
                              {"content", ""}, {"parts", "not a list"}},
                         Json{{"type", "text"}, {"text", "after"}}})}},
  };
  const std::vector<Json> before = msgs;
  // Two audio parts are replaced below, but the single warning names the first of them, the wav.
  LogCapture logs;
  auto got = emitMessages(msgs, opts("anthropic"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The second tool result has a string under parts: the key is removed and the empty content
  // stays a string. Blocks that are no tool result, like the closing text, are copied as they are.
  const std::vector<Json> want = {
      msgs[0],
      Json{{"role", "user"},
           {"content",
            Json::array(
                {Json{{"type", "tool_result"},
                      {"tool_use_id", "t1"},
                      {"content",
                       Json::array(
                           {Json{{"type", "text"}, {"text", "recorded"}},
                            Json{{"type", "image"},
                                 {"source",
                                  {{"type", "base64"}, {"media_type", "image/png"},
                                   {"data", img.Data}}}},
                            Json{{"type", "text"},
                                 {"text", "[unsupported audio part (audio/wav, 9 bytes)]"}},
                            Json{{"type", "text"},
                                 {"text", "[unsupported audio part (audio/mpeg, 4 bytes)]"}}})}},
                 Json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", ""}},
                 Json{{"type", "text"}, {"text", "after"}}})}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(msgs, before);
  // One warning per emission, however many placeholders.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "[corvantix] corvantix: the \"anthropic\" style has no block for a \"audio\" part "
                "(audio/wav) \u2014 replaced with a text placeholder"});
  // The next emission warns again.
  ASSERT_TRUE(emitMessages(msgs, opts("anthropic")).ok());
  // The capture adds up lines over its lifetime, so 2 means one from each emission. A
  // warned-already flag kept between calls would leave the count at 1.
  EXPECT_EQ(logs.lines().size(), 2u);
}

// An empty content string adds no text block here, so the image comes first. This differs from
// OpenAIToolTextParts, where unreadable own content still yields an empty block.
TEST(Emit, AnthropicToolResultWithoutOwnTextStartsWithItsParts) {
  ContentPart img = media("image", "image/gif", 2);
  const std::vector<Json> msgs = {Json{
      {"role", "user"},
      {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t"},
                                    {"content", ""}, {"parts", parts({img})}}})}}};
  auto got = emitMessages(msgs, opts("anthropic"));
  ASSERT_TRUE(got.ok());
  // The path leads to the first message, its tool_result block, and then the content list inside
  // that block.
  const Json& blocks = (*got)[0]["content"][0]["content"];
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["type"], "image");
}

// One message goes through both styles: Anthropic has a URL source for documents, while the OpenAI
// file block carries inline data only, so the same PDF is refused there.
TEST(Emit, PdfByURL) {
  const std::vector<Json> msgs = {Json{
      {"role", "user"},
      {"content", parts({byURL("file", "application/pdf", "https://h/doc.pdf")})}}};
  auto anth = emitMessages(msgs, opts("anthropic"));
  ASSERT_TRUE(anth.ok());
  EXPECT_EQ((*anth)[0]["content"][0],
            (Json{{"type", "document"}, {"source", {{"type", "url"}, {"url", "https://h/doc.pdf"}}}}));
  auto oai = emitMessages(msgs, opts("openai"));
  ASSERT_FALSE(oai.ok());
  EXPECT_EQ(oai.error().message(),
            "corvantix: the \"openai\" style has no block for a \"file\" part (application/pdf)");
}

// The limit counts decoded bytes and is inclusive: 1000 passes and 1001 does not. Base64 length
// alone cannot tell them apart, since both sizes encode to 1336 characters and differ only in
// padding.
TEST(Emit, SizeLimitByPolicyAndPlace) {
  struct Case {
    std::string name;
    size_t bytes;
    bool inTool;
    std::string policy;
    // When both flags are false, the part must arrive as a normal image block with nothing logged.
    bool wantPlaceholder;  // otherwise: sent as an image when ok
    bool wantError;
  };
  // An explicit policy acts the same in both places. Only the empty one depends on place: it
  // refuses an oversized part in own content and puts a placeholder in a tool result.
  const std::vector<Case> cases = {
      {"own, default, over", 1001, false, "", false, true},
      {"own, error, over", 1001, false, "error", false, true},
      {"own, text, over", 1001, false, "text", true, false},
      {"tool, default, over", 1001, true, "", true, false},
      {"tool, error, over", 1001, true, "error", false, true},
      {"tool, text, over", 1001, true, "text", true, false},
      {"own, default, at limit", 1000, false, "", false, false},
      {"tool, error, at limit", 1000, true, "error", false, false},
  };
  for (const auto& c : cases) {
    ContentPart img = media("image", "image/png", c.bytes);
    std::vector<Json> msgs;
    if (c.inTool) {
      msgs = {Json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "t"}, {"parts", parts({img})}}};
    } else {
      msgs = {Json{{"role", "user"}, {"content", parts({img})}}};
    }
    LogCapture logs;
    auto got = emitMessages(msgs, opts("openai", 1000, c.policy));
    if (c.wantError) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "corvantix: part is 1001 decoded bytes, over the 1000 byte limit")
          << c.name;
      auto* pe = got.error().As<PartError>();
      ASSERT_NE(pe, nullptr) << c.name;
      EXPECT_EQ(pe->Kind, "size");
      // A refusal is reported through the error alone; the warning belongs to a replacement that
      // really took place.
      EXPECT_TRUE(logs.lines().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // For a tool message, the block is in the user message that follows, behind the heading at
    // index 0. The placeholder thus takes the image's place there and does not stay in the tool
    // message.
    const Json& block = c.inTool ? (*got)[1]["content"][1] : (*got)[0]["content"][0];
    if (c.wantPlaceholder) {
      EXPECT_EQ(block, (Json{{"type", "text"},
                             {"text", "[unsupported image part (image/png, 1001 bytes)]"}}))
          << c.name;
      EXPECT_EQ(logs.lines(),
                std::vector<std::string>{"[corvantix] corvantix: part is 1001 decoded bytes, over "
                                         "the 1000 byte limit \u2014 replaced with a text placeholder"})
          << c.name;
    } else {
      EXPECT_EQ(block["type"], "image_url") << c.name;
      EXPECT_TRUE(logs.lines().empty()) << c.name;
    }
  }
}

// Malformed parts are kept apart from unsupported or oversized ones: the "text" policy replaces
// those, but must not hide a part that is wrong in itself.
TEST(Emit, InvalidPartsFailUnderEveryPolicy) {
  ContentPart both = media("image", "image/png", 3);
  both.URL = "https://x/y.png";
  ContentPart neither;
  neither.Type = "image";
  neither.MimeType = "image/png";
  ContentPart noMime = byURL("image", "", "https://x/y.png");
  ContentPart broken = Text("hello");
  // The text alone would be valid, so the failure can only come from err. It also shows that err
  // survives PartToJson, because emission sees the part only as Json.
  broken.err = base::Error::New("corvantix: could not read the file");
  struct Case {
    ContentPart part;
    std::string want;
  };
  const std::vector<Case> cases = {
      {both, "corvantix: a \"image\" part carries both data and url \u2014 exactly one is allowed"},
      {neither,
       "corvantix: a \"image\" part carries neither data nor url \u2014 exactly one is required"},
      {noMime, "corvantix: a \"image\" part needs a mimeType"},
      {broken, "corvantix: could not read the file"},
  };
  for (const auto& c : cases) {
    for (const char* style : {"openai", "anthropic"}) {
      for (const char* policy : {"", "error", "text"}) {
        // Own content, then the tool-result shape of the wire.
        std::vector<std::vector<Json>> placements = {
            {Json{{"role", "user"}, {"content", parts({c.part})}}}};
        // A tool result is its own message in the OpenAI shape and a block inside a user message
        // in the Anthropic shape. With two placements, four parts, two styles and three policies,
        // 48 emissions must fail.
        if (std::string(style) == "openai") {
          placements.push_back(
              {Json{{"role", "tool"}, {"content", "t"}, {"parts", parts({c.part})}}});
        } else {
          placements.push_back(
              {Json{{"role", "user"},
                    {"content", Json::array({Json{{"type", "tool_result"}, {"content", "t"},
                                                  {"parts", parts({c.part})}}})}}});
        }
        for (const auto& msgs : placements) {
          auto got = emitMessages(msgs, opts(style, 0, policy));
          ASSERT_FALSE(got.ok()) << c.want << " " << style << " " << policy << " "
                                 << base::Marshal(msgs[0]);
          EXPECT_EQ(got.error().message(), c.want);
        }
      }
    }
  }
}

// Covers parts with and without the private key, in own content and in both shapes of tool result.
TEST(Emit, PlainMapPartsAreAcceptedAndPrivateKeysNeverLeak) {
  ContentPart img = media("image", "image/webp", 3);
  // A local path is private state of the part and must not reach the wire.
  img.path = "/tmp/secret/path.webp";
  // A part that went through JSON without the private key.
  const Json plain = {{"type", "image"}, {"mimeType", "image/webp"}, {"data", img.Data}};
  // The first two messages hold the same image in plain and in PartToJson form. The last one mixes
  // a part with a tool_use block, so partsOf does not see a parts list and the image is only
  // stripped, not encoded.
  const std::vector<Json> msgs = {
      Json{{"role", "user"},
           {"content", Json::array({plain, Json{{"type", "text"}, {"text", "t"}}})}},
      Json{{"role", "user"}, {"content", parts({img, Text("t")})}},
      Json{{"role", "tool"}, {"content", "x"}, {"parts", parts({img, Text("note")})}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"}, {"content", "y"},
                                         {"parts", parts({img})}}})}},
      Json{{"role", "user"},
           {"content", Json::array({PartToJson(img), Json{{"type", "tool_use"}}})}},
  };
  for (const char* style : {"openai", "anthropic"}) {
    auto got = emitMessages(msgs, opts(style));
    ASSERT_TRUE(got.ok()) << style << ": " << got.error().message();
    for (const auto& m : *got) EXPECT_TRUE(noPrivateKeys(m)) << style << " " << base::Marshal(m);
    // Equal results show that encoding relies on the public keys and not on the private one being
    // present.
    EXPECT_EQ((*got)[0]["content"], (*got)[1]["content"]) << style;
  }
  // Without any parts to emit, a stray part still loses its private state.
  const std::vector<Json> stray = {
      Json{{"role", "user"}, {"content", Json::array({PartToJson(img), Json{{"type", "x"}}})}}};
  auto got = emitMessages(stray, opts("openai"));
  ASSERT_TRUE(got.ok());
  // The stray part keeps its transcript form with type, mimeType and data. It is not turned into
  // an image_url block, since the array around it is no list of parts.
  EXPECT_EQ((*got)[0]["content"][0], plain);
  EXPECT_TRUE(carriesKeyNowhere(*got));
}

// Recognition is all or nothing: one foreign element makes the whole array something other than a
// parts list, so content already in wire form is not encoded twice.
TEST(Emit, PartsOfTable) {
  const Json img = {{"type", "image"}, {"url", "u"}, {"mimeType", "image/png"}};
  struct Case {
    std::string name;
    Json v;
    int want;  // number of parts, -1 for no parts list
  };
  // "image_url" is a wire block type, not a part type, and that difference is what separates the
  // two forms. An empty array counts as no list, so empty content stays untouched.
  const std::vector<Case> cases = {
      {"empty list", Json::array(), -1},
      {"not a list", "text", -1},
      {"object", img, -1},
      {"one map part", Json::array({img}), 1},
      {"every kind", Json::array({Json{{"type", "text"}}, Json{{"type", "audio"}},
                                  Json{{"type", "file"}}, img}), 4},
      {"transcript parts", parts({Text("a"), media("image", "image/png", 1)}), 2},
      {"unknown type", Json::array({img, Json{{"type", "image_url"}}}), -1},
      {"type not a text", Json::array({Json{{"type", 3}}}), -1},
      {"no type", Json::array({Json{{"text", "x"}}}), -1},
      {"non-map element", Json::array({img, "raw"}), -1},
  };
  for (const auto& c : cases) {
    auto got = partsOf(c.v);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(static_cast<int>(got->size()), c.want) << c.name;
    }
  }
  // Keys that are missing or no text read as empty.
  auto p = partsOf(Json::array({Json{{"type", "image"}, {"url", 5}, {"mimeType", "image/png"},
                                     {"name", nullptr}}}));
  // partsOf does not validate: this image ends up with neither data nor URL and still counts as a
  // part. Refusing it is left to emission.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)[0].URL, "");
  EXPECT_EQ((*p)[0].MimeType, "image/png");
}

// Tells whether a list needs rewriting at all. A false answer for a list with parts would let them
// through in transcript form.
TEST(Emit, AnyPartsTable) {
  struct Case {
    std::string name;
    std::vector<Json> msgs;
    bool want;
  };
  // A parts key counts by its presence, even with null under it, because the key itself has to
  // come off before sending. Elements that are no objects are not searched, so the array holding a
  // parts key gives false.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"plain text", {Json{{"role", "user"}, {"content", "x"}}}, false},
      {"parts key, even empty", {Json{{"role", "tool"}, {"parts", nullptr}}}, true},
      {"content parts", {Json{{"role", "user"}, {"content", parts({Text("x")})}}}, true},
      {"block with parts key",
       {Json{{"role", "user"}, {"content", Json::array({Json{{"parts", nullptr}}})}}}, true},
      {"non-map elements skipped", {Json("parts"), Json::array({Json{{"parts", 1}}})}, false},
      {"wire blocks",
       {Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(anyParts(c.msgs), c.want) << c.name;
}

// Only the exact lower-case "anthropic" selects that style; everything else tried here, including
// "Anthropic", falls back to "openai". A URL part reports 0 bytes because it holds no data to
// measure.
TEST(Emit, StyleKeyAndPlaceholder) {
  EXPECT_EQ(styleKey("anthropic"), "anthropic");
  EXPECT_EQ(styleKey("Anthropic"), "openai");
  EXPECT_EQ(styleKey(""), "openai");
  EXPECT_EQ(styleKey("openai"), "openai");
  EXPECT_EQ(unsupportedPlaceholder(media("audio", "audio/ogg", 12)),
            (Json{{"type", "text"}, {"text", "[unsupported audio part (audio/ogg, 12 bytes)]"}}));
  EXPECT_EQ(unsupportedPlaceholder(byURL("file", "application/pdf", "u")),
            (Json{{"type", "text"}, {"text", "[unsupported file part (application/pdf, 0 bytes)]"}}));
}

TEST(Emit, EmptyStyleSpeaksOpenAI) {
  const std::vector<Json> msgs = {
      Json{{"role", "tool"}, {"content", "x"}, {"parts", parts({media("image", "image/png", 1)})}}};
  auto a = emitMessages(msgs, opts(""));
  auto b = emitMessages(msgs, opts("openai"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // Equality alone would also hold if both calls returned the input unchanged. Two entries prove
  // that the image was moved into a user message.
  EXPECT_EQ(a->size(), 2u);
}

}  // namespace
}  // namespace corvantix
