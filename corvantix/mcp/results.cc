/*
 * Sorts one list of content items two ways: media, links and blobs become parts, while texts are
 * joined into a single string. The two walks are separate but complementary: an embedded resource
 * holding both a blob and a text counts as text, so no item lands in both outputs.
 */
#include "corvantix/mcp/results.h"

#include "base/strings.h"

namespace corvantix::mcp {

std::vector<ContentPart> mcpContentParts(const std::vector<Content>& content) {
  std::vector<ContentPart> out;
  for (const Content& c : content) {
    ContentPart p;
    if (c.Type == kContentImage || c.Type == kContentAudio) {
      p.Type = c.Type;
      p.MimeType = c.MimeType;
      p.Data = c.Data;
    } else if (c.Type == kContentResourceLink) {
      p.Type = "file";
      p.MimeType = c.MimeType;
      p.URL = c.URI;
      p.Name = c.Name;
    } else if (c.Type == kContentResource && c.Resource.has_value() && c.Resource->Blob.has_value() &&
               !c.Resource->Text.has_value()) {
      p.Type = "file";
      p.MimeType = c.Resource->MimeType;
      p.Data = *c.Resource->Blob;
      p.Name = c.Resource->URI;
    } else {
      // Skips the push below, so there can be fewer parts than items and their indexes need not
      // match.
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string joinTextContent(const std::vector<Content>& content) {
  std::vector<std::string> texts;
  for (const Content& c : content) {
    if (c.Type == kContentText) {
      texts.push_back(c.Text);
    } else if (c.Type == kContentResource && c.Resource.has_value() && c.Resource->Text.has_value()) {
      texts.push_back(*c.Resource->Text);
    }
  }
  // An empty text still takes its place: "a", "", "b" come out as "a\n\nb".
  return base::Join(texts, "\n");
}

std::string formatToolErrorContent(const std::vector<Content>& content) {
  std::vector<std::string> texts;
  for (const Content& c : content) {
    // The trimmed copy only decides whether the text counts; the original is kept with its
    // whitespace.
    if (c.Type == kContentText && !base::TrimSpace(c.Text).empty()) texts.push_back(c.Text);
  }
  if (texts.empty()) return "MCP tool returned an error";
  return base::Join(texts, "\n\n");
}

std::string describeParts(const std::vector<ContentPart>& parts) {
  std::vector<std::string> lines;
  lines.reserve(parts.size());
  for (const ContentPart& p : parts) lines.push_back(describePart(p));
  return base::Join(lines, "\n");
}

}  // namespace corvantix::mcp
