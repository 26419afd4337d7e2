/*
 * Covers a message part through its whole life: building it, validating it, measuring it,
 * describing it and moving it in and out of JSON. A part carries its content either as base64 data
 * or as a URL, and may also carry an error from the time it was made, which Validate reports
 * later. Failures are checked both by their exact text and by their type, since callers can pick
 * out a PartError and read its Kind. The JSON tests keep two forms apart: a stored form that
 * preserves the local path and the error, and a public form that leaves out the path.
 */
#include "corvantix/content.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json/json.h"

namespace corvantix {
namespace {

// Fills the fields without any check, so that tests can build parts that Validate must refuse,
// such as one with both data and URL.
ContentPart Part(std::string type, std::string mime, std::string data, std::string url) {
  ContentPart p;
  p.Type = std::move(type);
  p.MimeType = std::move(mime);
  p.Data = std::move(data);
  p.URL = std::move(url);
  return p;
}

// Gives base64 text that decodes to exactly n bytes, so the limits in the tables count decoded
// bytes: B64(4) is the 8 characters "eHh4eA==" but measures 4.
std::string B64(size_t n) { return base::Base64Encode(std::string(n, 'x')); }

// The rows also fix the order of the checks. A stored error comes before the data and URL rule,
// and that rule comes before the mime type check: the "neither" row has no mime type either, yet
// reports "neither". Text parts skip these rules and the size limit, but still report a stored
// error.
TEST(ContentPartValidate, TableOfCases) {
  ContentPart textBoth = Part("text", "", B64(4), "https://x/y");
  textBoth.Text = "hi";
  ContentPart textWithErr = Text("hi");
  textWithErr.err = base::Error::New("corvantix: read failed");
  ContentPart imageErrAndBoth = Part("image", "image/png", B64(4), "https://x/y");
  // Also breaks the data and URL rule, so the row shows which of the two problems is reported.
  imageErrAndBoth.err = partErr("mime", "broken at birth");

  struct Case {
    const char* name;
    ContentPart part;
    int64_t limit;
    std::string want;  // empty: no error
    std::string kind;  // PartError kind, when one
  };
  // The limit is inclusive: 4 decoded bytes pass a limit of 4 and fail a limit of 3, while 0 or
  // less switches the check off. Data that cannot be decoded measures 0 bytes, so Validate lets it
  // through here and does not report the bad base64.
  std::vector<Case> cases = {
      {"text alone", Text("hi"), 0, "", ""},
      {"text with data", Part("text", "", B64(4), ""), 3, "", ""},
      {"text with url", Part("text", "", "", "https://x/y"), 0, "", ""},
      {"text with both", textBoth, 1, "", ""},
      {"text with err", textWithErr, 0, "corvantix: read failed", ""},
      {"err wins over both", imageErrAndBoth, 0, "corvantix: broken at birth", "mime"},
      {"both", Part("image", "image/png", B64(4), "https://x/y"), 0,
       "corvantix: a \"image\" part carries both data and url \u2014 exactly one is allowed", "both"},
      {"neither", Part("audio", "", "", ""), 0,
       "corvantix: a \"audio\" part carries neither data nor url \u2014 exactly one is required", "neither"},
      {"url without mime", Part("image", "", "", "https://x/y.png"), 0,
       "corvantix: a \"image\" part needs a mimeType", "mime"},
      {"data without mime", Part("file", "", B64(4), ""), 0, "corvantix: a \"file\" part needs a mimeType",
       "mime"},
      {"url part passes any limit", Part("image", "image/png", "", "https://x/y.png"), 1, "", ""},
      {"limit 0 means none", Part("image", "image/png", B64(4), ""), 0, "", ""},
      {"negative limit means none", Part("image", "image/png", B64(4), ""), -1, "", ""},
      {"over the limit", Part("image", "image/png", B64(4), ""), 3,
       "corvantix: part is 4 decoded bytes, over the 3 byte limit", "size"},
      {"at the limit", Part("image", "image/png", B64(4), ""), 4, "", ""},
      {"undecodable data counts as 0 bytes", Part("image", "image/png", "!!not base64!!", ""), 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.part.Validate(c.limit);
    EXPECT_EQ(err.message(), c.want);
    const PartError* pe = err.As<PartError>();
    // An empty kind covers rows without an error as well as "text with err", whose error is a
    // plain one and not a PartError.
    if (c.kind.empty()) {
      EXPECT_EQ(pe, nullptr);
    } else {
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->Kind, c.kind);
    }
    EXPECT_EQ(err.As<UnsupportedPartError>(), nullptr);
  }
}

// Err and Validate must hand back the stored error itself, so that callers can compare it with Is
// instead of by its text. A part without one gives an error whose ok() is true.
TEST(ContentPartValidate, ErrIsTheSameErrorObject) {
  base::Error sentinel = base::Error::New("corvantix: sentinel");
  ContentPart p = Text("x");
  p.err = sentinel;
  EXPECT_TRUE(p.Err().Is(sentinel));
  EXPECT_TRUE(p.Validate(0).Is(sentinel));
  EXPECT_TRUE(Text("x").Err().ok());
}

// Bytes returns 0 for empty data, for data that does not decode and for a URL part, so 0 alone
// does not tell these apart.
TEST(ContentPartBytes, DecodesStandardBase64Only) {
  struct Case {
    std::string data;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"", 0},
      {"YWJj", 3},        // "abc"
      {"YWI=", 2},        // padded
      {"YWI", 0},         // padding missing: not standard base64
      {"YW\r\nJj", 3},    // line breaks are skipped
      {"YW Jj", 0},       // any other byte outside the alphabet
      {"YWJj-_==", 0},    // URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Part("image", "image/png", c.data, "").Bytes(), c.want);
  }
  EXPECT_EQ(Part("image", "image/png", "", "https://x").Bytes(), 0);
}

// The image rows fit decoded bytes divided by 750 with a floor of 85: 63750 / 750 is 85, 64500 /
// 750 is 86, and 1000 bytes or a URL image fall back to 85. The text rows fit bytes divided by 4,
// rounded down: 11 bytes give 2 and 12 give 3.
TEST(ContentPartTokens, EstimatedTokensTable) {
  struct Case {
    const char* name;
    ContentPart part;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"image 1000 bytes", Part("image", "image/png", B64(1000), ""), 85},
      {"image 63750 bytes", Part("image", "image/png", B64(63750), ""), 85},
      {"image 64500 bytes", Part("image", "image/png", B64(64500), ""), 86},
      {"image 750000 bytes", Part("image", "image/png", B64(750000), ""), 1000},
      {"url image", Part("image", "image/png", "", "https://x"), 85},
      {"text 11 bytes", Text("hello world"), 2},
      {"text 12 bytes", Text("hello world!"), 3},
      {"empty text", Text(""), 0},
      {"text counts bytes, not characters", Text("\u20ac\u20ac"), 1},  // 6 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.part.EstimatedTokens(), c.want);
  }
}

// The printed forms give a type and a size, or just the word "url", so neither the content nor the
// address ends up in a message built from a part.
TEST(ContentPartString, NeverShowsTheContent) {
  EXPECT_EQ(Text("hello").String(), "{type:text, chars:5}");
  EXPECT_EQ(Part("image", "image/png", base::Base64Encode("abc"), "").String(),
            "{type:image, mimeType:image/png, bytes:3}");
  EXPECT_EQ(Part("file", "application/pdf", "", "https://x/a.pdf").String(),
            "{type:file, mimeType:application/pdf, url}");
  // Formatting a part with fmt gives the same text as String.
  EXPECT_EQ(fmt::format("part {}", Text("abc")), "part {type:text, chars:3}");
  EXPECT_EQ(describePart(Part("audio", "audio/wav", base::Base64Encode("abcd"), "")), "audio (audio/wav, 4 bytes)");
}

TEST(ContentPartMakers, TextAndEncodeBytes) {
  ContentPart t = Text("hi");
  EXPECT_EQ(t.Type, "text");
  EXPECT_EQ(t.Text, "hi");
  EXPECT_TRUE(t.MimeType.empty() && t.Data.empty() && t.URL.empty() && t.Name.empty());
  EXPECT_FALSE(t.nonText());

  // The explicit length is needed because the bytes include a zero, where a plain C string would
  // end after 8 of the 10 bytes.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  ContentPart p = encodeBytes(bytes, "image/png", "image");
  EXPECT_EQ(p.Type, "image");
  EXPECT_EQ(p.MimeType, "image/png");
  EXPECT_EQ(p.Data, base::Base64Encode(bytes));
  EXPECT_TRUE(p.Text.empty() && p.URL.empty() && p.Name.empty());
  EXPECT_EQ(p.Bytes(), 10);
  EXPECT_TRUE(p.nonText());
  // A limit equal to the size still passes.
  EXPECT_TRUE(p.Validate(10).ok());
  EXPECT_EQ(p.dataURL(), "data:image/png;base64," + p.Data);
}

// Only the extension of the last path component counts, in either case and with either slash. A
// dot in a folder name does not count, and for "archive.tar.gz" the last extension decides. An
// unknown or missing extension leaves both texts empty and found false.
TEST(LookupMedia, ByExtension) {
  struct Case {
    std::string path;
    std::string mime, kind;
    bool found;
  };
  std::vector<Case> cases = {
      {"C:\\Users\\me\\Pictures\\Shot.PNG", "image/png", "image", true},
      {"/tmp/a.jpg", "image/jpeg", "image", true},
      {"a.JPEG", "image/jpeg", "image", true},
      {"x.gif", "image/gif", "image", true},
      {"x.webp", "image/webp", "image", true},
      {"doc.pdf", "application/pdf", "file", true},
      {"song.mp3", "audio/mpeg", "audio", true},
      {"note.wav", "audio/wav", "audio", true},
      {"archive.tar.gz", "", "", false},
      {"/home/me/v1.2/readme", "", "", false},
      {"C:\\dir.png\\file", "", "", false},
      {"name.", "", "", false},
      {"README", "", "", false},
      {"", "", "", false},
      {"movie.mp4", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    MediaLookup m = lookupMedia(c.path);
    EXPECT_EQ(m.mimeType, c.mime);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.found, c.found);
  }
}

// The text is split at the first comma, so a payload of "a,b" stays whole, and it is not decoded
// here. The leading "data:" is optional. The ";base64" marker is cut off only at the end of the
// header; with ";x=1" after it, the whole header is returned as the mime type. An empty payload is
// accepted, an empty mime type is not.
TEST(ParseDataURL, Cases) {
  struct Case {
    std::string in;
    std::string mime, payload, err;
  };
  std::vector<Case> cases = {
      {"data:image/png;base64,iVBORw0K", "image/png", "iVBORw0K", ""},
      {"image/png;base64,iVBORw0K", "image/png", "iVBORw0K", ""},
      {"data:text/plain;charset=utf-8;base64,aGk=", "text/plain;charset=utf-8", "aGk=", ""},
      {"data:image/png;base64,a,b", "image/png", "a,b", ""},
      {"data:image/png;base64,", "image/png", "", ""},
      {"data:image/png;base64;x=1,QQ==", "image/png;base64;x=1", "QQ==", ""},
      {"data:text/plain,hello", "", "", "corvantix: only base64 data: URLs are supported"},
      {"data:;base64,QQ==", "", "", "corvantix: data: URL carries no mime type"},
      {"data:image/png;base64", "", "", "corvantix: malformed data: URL \u2014 no comma"},
      {"", "", "", "corvantix: malformed data: URL \u2014 no comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDataURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      ASSERT_NE(r.error().As<PartError>(), nullptr);
      // All failures share one kind, so only the message tells them apart.
      EXPECT_EQ(r.error().As<PartError>()->Kind, "dataurl");
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->mimeType, c.mime);
    EXPECT_EQ(r->payload, c.payload);
  }
}

TEST(PartErrors, TextsAndTypes) {
  // An empty mime type is replaced by the words "(no mime type)" inside the message's own
  // parentheses.
  base::Error u = base::Error::Make<UnsupportedPartError>("audio", "", "anthropic");
  EXPECT_EQ(u.message(), "corvantix: the \"anthropic\" style has no block for a \"audio\" part ((no mime type))");
  ASSERT_NE(u.As<UnsupportedPartError>(), nullptr);
  // The two error types are unrelated for As, so a caller can tell a malformed part from one that
  // a style cannot express.
  EXPECT_EQ(u.As<PartError>(), nullptr);
  EXPECT_EQ(u.As<UnsupportedPartError>()->Style, "anthropic");

  base::Error u2 = base::Error::Make<UnsupportedPartError>("file", "application/pdf", "openai");
  EXPECT_EQ(u2.message(), "corvantix: the \"openai\" style has no block for a \"file\" part (application/pdf)");

  base::Error p = partErr("size", "too big");
  EXPECT_EQ(p.message(), "corvantix: too big");
  ASSERT_NE(p.As<PartError>(), nullptr);
  // Msg keeps the bare text; the "corvantix: " prefix appears only in message().
  EXPECT_EQ(p.As<PartError>()->Msg, "too big");
  EXPECT_EQ(p.As<UnsupportedPartError>(), nullptr);
}

// The stored form must keep what the public form drops, because a transcript read back later still
// needs the local path and the original error. Empty fields are left out instead of being written
// as empty text.
TEST(PartJson, TranscriptFormRoundTrips) {
  ContentPart p = Part("file", "application/pdf", base::Base64Encode("%PDF"), "");
  p.Name = "menu.pdf";
  p.path = "/tmp/menu.pdf";
  p.err = partErr("mime", "odd file");
  base::Json j = PartToJson(p);
  EXPECT_TRUE(IsPartJson(j));
  EXPECT_EQ(j["type"], "file");
  EXPECT_EQ(j["name"], "menu.pdf");
  EXPECT_FALSE(j.contains("text"));
  EXPECT_FALSE(j.contains("url"));

  // Survives a trip through JSON text, as a stored transcript does.
  auto parsed = base::Parse(base::Marshal(base::Json::array({j})));
  ASSERT_TRUE(parsed.ok());
  ContentPart back = PartFromJson((*parsed)[0]);
  EXPECT_EQ(back.Type, p.Type);
  EXPECT_EQ(back.MimeType, p.MimeType);
  EXPECT_EQ(back.Data, p.Data);
  EXPECT_EQ(back.Name, p.Name);
  EXPECT_EQ(back.path, "/tmp/menu.pdf");
  // The part is otherwise valid, so this message can only come from the error that was restored
  // from JSON.
  EXPECT_EQ(back.Validate().message(), "corvantix: odd file");
  // The error comes back as a PartError with its Kind, not merely as text.
  ASSERT_NE(back.Err().As<PartError>(), nullptr);
  EXPECT_EQ(back.Err().As<PartError>()->Kind, "mime");

  ContentPart plain = Text("x");
  base::Json pj = PartToJson(plain);
  EXPECT_TRUE(PartFromJson(pj).Err().ok());
  EXPECT_TRUE(PartFromJson(pj).path.empty());
}

// A hand-written object is not recognised by IsPartJson, yet PartFromJson can still read it.
// Values of the wrong type read as empty, so the number in "data" does not clash with the URL and
// Validate passes.
TEST(PartJson, MapFormAndRecognition) {
  auto j = base::Parse(R"({"type":"image","mimeType":"image/png","url":"https://x/a.png","data":7,"name":null})");
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(IsPartJson(*j));
  ContentPart p = PartFromJson(*j);
  EXPECT_EQ(p.Type, "image");
  EXPECT_EQ(p.MimeType, "image/png");
  EXPECT_EQ(p.URL, "https://x/a.png");
  EXPECT_EQ(p.Data, "");  // not a text: read as empty
  EXPECT_EQ(p.Name, "");
  EXPECT_TRUE(p.Validate().ok());

  EXPECT_FALSE(IsPartJson(base::Json("text")));
  EXPECT_FALSE(IsPartJson(base::Json::array()));
  // Reading something that is not an object gives an empty part instead of failing.
  EXPECT_EQ(PartFromJson(base::Json(42)).Type, "");
}

TEST(PartJson, ExportWritesThePublicFormInFieldOrder) {
  ContentPart img = Part("image", "image/png", "QUJD", "");
  img.path = "/secret/local/path.png";
  ContentPart txt = Text("<b>");
  base::Json msg = {{"role", "user"}, {"content", base::Json::array({PartToJson(txt), PartToJson(img)})}};
  EXPECT_EQ(base::Marshal(ExportJson(msg)),
            R"({"content":[{"type":"text","text":"\u003cb\u003e"},{"type":"image","mimeType":"image/png","data":"QUJD"}],"role":"user"})");

  ContentPart all = Part("file", "application/pdf", "", "https://x/a.pdf");
  all.Text = "t";
  all.Name = "a.pdf";
  EXPECT_EQ(base::Marshal(PartToPublicJson(all)),
            R"({"type":"file","text":"t","mimeType":"application/pdf","url":"https://x/a.pdf","name":"a.pdf"})");
  // The type is written even when empty, unlike the other fields.
  EXPECT_EQ(base::Marshal(PartToPublicJson(ContentPart{})), R"({"type":""})");
  // Values that are not parts pass through; the whole number 1.0 is written as 1 and null is kept.
  EXPECT_EQ(base::Marshal(ExportJson(base::Json{{"n", 1.0}, {"s", nullptr}})), R"({"n":1,"s":null})");
}

}  // namespace
}  // namespace corvantix
