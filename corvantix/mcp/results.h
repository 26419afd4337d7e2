// MCP tool-call content as the toolkit's results carry it: media and
// resources become content parts, texts become the output text.
//
//   content item                      part
//   text                              none (text goes to the output)
//   image, audio                      "image"/"audio" with MimeType and Data
//   resource link                     "file" with MimeType, URL (the uri), Name
//   embedded resource, blob contents  "file" with MimeType, Data (the blob), Name (the uri)
//   embedded resource, text contents  none (text goes to the output)
//   any other item                    none
//
// Thread-safety: free functions.
#pragma once

#include <string>
#include <vector>

#include "corvantix/content.h"
#include "corvantix/mcp/session.h"

namespace corvantix::mcp {

// The parts of a content list, item by item in order (table above).
std::vector<ContentPart> mcpContentParts(const std::vector<Content>& content);

// The output of a successful result: the texts of the text items and of
// the embedded text resources, in order, joined by "\n" (empty texts too).
std::string joinTextContent(const std::vector<Content>& content);

// The output of an error result: the texts of the text items that are not
// blank, unchanged, joined by "\n\n"; "MCP tool returned an error" when
// there is none. Embedded resources do not count.
std::string formatToolErrorContent(const std::vector<Content>& content);

// describePart of every part ("%s (%s, %d bytes)"), joined by "\n".
std::string describeParts(const std::vector<ContentPart>& parts);

}  // namespace corvantix::mcp
