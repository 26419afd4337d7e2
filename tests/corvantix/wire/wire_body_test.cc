// A request body written with its messages and tools as JSON text is the
// very bytes of the body built as values, for both wires and transcripts
// of every shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/content.h"
#include "corvantix/toolkit.h"
#include "corvantix/wire/anthropic_wire.h"
#include "corvantix/wire/openai_wire.h"
#include "corvantix/wire/provider_request.h"

namespace corvantix {
namespace {

using base::Json;

Json imagePart() {
  ContentPart p = encodeBytes(std::string(12, 'x'), "image/png", "image");
  return PartToJson(p);
}

std::vector<std::vector<Json>> transcripts() {
  Json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", "{\"q\":1}"}}}};
  Json textPart = PartToJson(Text("see <this> & that"));
  return {
      {},
      {Json{{"role", "user"}, {"content", "2 kg rice please"}}},
      {Json{{"role", "system"}, {"content", "be brief </script>"}},
       Json{{"role", "user"}, {"content", "caf\xc3\xa9 \xf0\x9f\x98\x80 bad\xff \x01 \"q\" \\"}},
       Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}},
       Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "3"}},
       Json{{"role", "assistant"}, {"content", "done"}, {"extra", {{"n", 1.5}, {"list", {1, "two", nullptr}}}}}},
      // a message holding a part where no wire block is made
      {Json{{"role", "user"}, {"content", "x"}, {"note", textPart}}},
      // parts that the wires turn into blocks
      {Json{{"role", "user"}, {"content", Json::array({imagePart(), textPart})}},
       Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "seen"}, {"name", "t"},
            {"parts", Json::array({imagePart()})}}},
  };
}

std::vector<base::OrderedJson> declarations(const Wire& w, int n) {
  std::vector<Tool> tools;
  for (int i = 0; i < n; ++i) {
    Tool t;
    t.Name = "tool" + std::to_string(i);
    t.Description = "finds <things> & more";
    t.InputSchema = {{"type", "object"}, {"properties", {{"sku", {{"type", "string"}}}}}};
    tools.push_back(t);
  }
  return w.declarations(tools);
}

TEST(WireBody, EncodedBodyIsTheBytesOfTheBuiltBody) {
  ClientOptions openai;
  ClientOptions anthropic;
  anthropic.Style = "anthropic";
  const openAIWire ow(openai);
  const anthropicWire aw(anthropic);
  const Wire* wires[] = {&ow, &aw};
  for (const Wire* w : wires) {
    for (int tools : {0, 1, 3}) {
      std::shared_ptr<const toolDecls> decls = makeToolDecls(declarations(*w, tools));
      int n = 0;
      for (const std::vector<Json>& transcript : transcripts()) {
        SCOPED_TRACE(std::string(w == &ow ? "openai" : "anthropic") + " tools " + std::to_string(tools) +
                     " transcript " + std::to_string(n++));
        base::Result<Json> built = w->body("m", transcript, *decls, "sys <x>", false);
        base::Result<Json> encoded = w->body("m", transcript, *decls, "sys <x>", true);
        ASSERT_EQ(built.ok(), encoded.ok());
        if (!built.ok()) {
          EXPECT_EQ(built.error().message(), encoded.error().message());
          continue;
        }
        toolsWire tw;
        tw.apply(*built, decls->list);
        EXPECT_EQ(encodeBody(*encoded), encodeBody(*built));
      }
    }
  }
}

}  // namespace
}  // namespace corvantix
