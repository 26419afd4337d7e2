/*
 * Converts tasks, messages and agent cards between JSON and structs. The read functions walk
 * nested RecordReaders and return whatever they could fill; a wrong shape is noted in the reader,
 * and decode asks the root reader for it once the walk is over. The write functions build ordered
 * JSON and mostly leave out empty members, which read back as the same empty values. The Parse
 * functions add text parsing in front of the same decoding.
 */
#include "corvantix/a2a/records.h"

#include <utility>

#include "base/json/record.h"

namespace corvantix::a2a {

namespace {

// A record must be an object; JSON null reads as the empty record.
bool wantObject(const base::RecordReader& r) {
  // Null and absent values return false without a failure, so the caller hands back its default
  // record. Any other non-object also records an error, which makes the whole decode fail.
  if (r.null() || r.absent()) return false;
  if (!r.value()->is_object()) {
    r.Fail("an object");
    return false;
  }
  return true;
}

// Each element gives one entry, so positions are kept: ["a", null] becomes "a" and "".
std::vector<std::string> readStrings(const base::RecordReader& r) {
  std::vector<std::string> out;
  for (const base::RecordReader& e : r.Elements()) {
    std::string s;
    e.String(&s);  // null elements read as ""
    out.push_back(std::move(s));
  }
  return out;
}

A2APart readPart(const base::RecordReader& r) {
  A2APart p;
  if (!wantObject(r)) return p;
  r.String("kind", &p.Kind);
  std::string text;
  // Text is set only when String reports a value, which keeps "no text" apart from an empty text.
  // The client skips parts of the first sort when it joins output.
  if (r.String("text", &text)) p.Text = std::move(text);
  return p;
}

std::vector<A2APart> readParts(const base::RecordReader& r) {
  std::vector<A2APart> out;
  for (const base::RecordReader& e : r.Elements()) out.push_back(readPart(e));
  return out;
}

A2AMessage readMessage(const base::RecordReader& r) {
  A2AMessage m;
  if (!wantObject(r)) return m;
  r.String("role", &m.Role);
  r.String("messageId", &m.MessageID);
  m.Parts = readParts(r.Member("parts"));
  return m;
}

A2ATask readTask(const base::RecordReader& r) {
  A2ATask t;
  if (!wantObject(r)) return t;
  r.String("id", &t.ID);
  r.String("contextId", &t.ContextID);
  base::RecordReader st = r.Member("status");
  // Without a status object State stays empty, which the client's polling loop reads as no change.
  if (wantObject(st)) {
    st.String("state", &t.Status.State);
    base::RecordReader msg = st.Member("message");
    if (msg.present()) t.Status.Message = readMessage(msg);
  }
  for (const base::RecordReader& e : r.Member("artifacts").Elements()) {
    A2AArtifact a;
    if (wantObject(e)) {
      e.String("artifactId", &a.ArtifactID);
      a.Parts = readParts(e.Member("parts"));
    }
    // Pushed even when the element was null, so the list keeps its length and order.
    t.Artifacts.push_back(std::move(a));
  }
  for (const base::RecordReader& e : r.Member("history").Elements()) t.History.push_back(readMessage(e));
  return t;
}

AgentCard readCard(const base::RecordReader& r) {
  AgentCard c;
  if (!wantObject(r)) return c;
  r.String("name", &c.Name);
  r.String("description", &c.Description);
  r.String("version", &c.Version);
  r.String("protocolVersion", &c.ProtocolVersion);
  r.Object("capabilities", &c.Capabilities);
  c.DefaultInputModes = readStrings(r.Member("defaultInputModes"));
  c.DefaultOutputModes = readStrings(r.Member("defaultOutputModes"));
  for (const base::RecordReader& e : r.Member("skills").Elements()) {
    A2ASkill s;
    if (wantObject(e)) {
      e.String("id", &s.ID);
      e.String("name", &s.Name);
      e.String("description", &s.Description);
      s.Tags = readStrings(e.Member("tags"));
      s.Examples = readStrings(e.Member("examples"));
    }
    // A null skill is kept as an empty record, so it still counts as a skill of the card.
    c.Skills.push_back(std::move(s));
  }
  r.String("url", &c.URL);
  return c;
}

base::OrderedJson partsToJson(const std::vector<A2APart>& parts) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const A2APart& p : parts) a.push_back(A2APartToJson(p));
  return a;
}

template <typename T, typename F>
base::Result<T> decode(const base::Json& j, F read) {
  base::RecordReader r(j);
  // The error is asked for after the read, since failures are recorded along the way; a partly
  // filled value is then dropped. JSON null passes as an empty T.
  T out = read(r);
  if (base::Error err = r.error()) return err;
  return out;
}

}  // namespace

A2APart TextPart(std::string text) { return A2APart{"text", std::move(text)}; }

base::OrderedJson A2APartToJson(const A2APart& p) {
  base::OrderedJson o = base::OrderedJson::object();
  o["kind"] = p.Kind;
  // Unlike the empty members left out elsewhere, an unset text is written as null, so a part has
  // both keys in the output.
  o["text"] = p.Text ? base::OrderedJson(*p.Text) : base::OrderedJson(nullptr);
  return o;
}

base::OrderedJson A2AMessageToJson(const A2AMessage& m) {
  base::OrderedJson o = base::OrderedJson::object();
  o["role"] = m.Role;
  if (!m.MessageID.empty()) o["messageId"] = m.MessageID;
  if (!m.Parts.empty()) o["parts"] = partsToJson(m.Parts);
  return o;
}

base::OrderedJson A2ATaskToJson(const A2ATask& t) {
  base::OrderedJson o = base::OrderedJson::object();
  // The id and the status with its state are written even when empty; the other members appear
  // only when they hold something.
  o["id"] = t.ID;
  if (!t.ContextID.empty()) o["contextId"] = t.ContextID;
  base::OrderedJson st = base::OrderedJson::object();
  st["state"] = t.Status.State;
  if (t.Status.Message) st["message"] = A2AMessageToJson(*t.Status.Message);
  o["status"] = std::move(st);
  if (!t.Artifacts.empty()) {
    base::OrderedJson arts = base::OrderedJson::array();
    for (const A2AArtifact& a : t.Artifacts) {
      base::OrderedJson ao = base::OrderedJson::object();
      if (!a.ArtifactID.empty()) ao["artifactId"] = a.ArtifactID;
      if (!a.Parts.empty()) ao["parts"] = partsToJson(a.Parts);
      // An artifact with neither id nor parts is written as {}, which reads back as an empty
      // artifact and keeps the count.
      arts.push_back(std::move(ao));
    }
    o["artifacts"] = std::move(arts);
  }
  if (!t.History.empty()) {
    base::OrderedJson h = base::OrderedJson::array();
    for (const A2AMessage& m : t.History) h.push_back(A2AMessageToJson(m));
    o["history"] = std::move(h);
  }
  return o;
}

base::OrderedJson AgentCardToJson(const AgentCard& c) {
  base::OrderedJson o = base::OrderedJson::object();
  o["name"] = c.Name;
  if (!c.Description.empty()) o["description"] = c.Description;
  if (!c.Version.empty()) o["version"] = c.Version;
  if (!c.ProtocolVersion.empty()) o["protocolVersion"] = c.ProtocolVersion;
  // Capabilities are held as raw JSON, so the type is tested before the copy; null, {} and
  // non-objects are left out.
  if (c.Capabilities.is_object() && !c.Capabilities.empty()) o["capabilities"] = base::OrderedCopy(c.Capabilities);
  if (!c.DefaultInputModes.empty()) o["defaultInputModes"] = c.DefaultInputModes;
  if (!c.DefaultOutputModes.empty()) o["defaultOutputModes"] = c.DefaultOutputModes;
  if (!c.Skills.empty()) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const A2ASkill& s : c.Skills) {
      base::OrderedJson so = base::OrderedJson::object();
      if (!s.ID.empty()) so["id"] = s.ID;
      if (!s.Name.empty()) so["name"] = s.Name;
      if (!s.Description.empty()) so["description"] = s.Description;
      if (!s.Tags.empty()) so["tags"] = s.Tags;
      if (!s.Examples.empty()) so["examples"] = s.Examples;
      a.push_back(std::move(so));
    }
    o["skills"] = std::move(a);
  }
  if (!c.URL.empty()) o["url"] = c.URL;
  return o;
}

base::Result<A2ATask> A2ATaskFromJson(const base::Json& j) { return decode<A2ATask>(j, readTask); }

base::Result<A2ATask> ParseA2ATask(std::string_view text) {
  base::Result<base::Json> j = base::Parse(text);
  if (!j.ok()) return j.error();
  return A2ATaskFromJson(*j);
}

base::Result<AgentCard> AgentCardFromJson(const base::Json& j) { return decode<AgentCard>(j, readCard); }

// Bad JSON syntax and a wrong shape both come back as errors, while the text "null" gives an empty
// card, from which the client makes no tools.
base::Result<AgentCard> ParseAgentCard(std::string_view text) {
  base::Result<base::Json> j = base::Parse(text);
  if (!j.ok()) return j.error();
  return AgentCardFromJson(*j);
}

}  // namespace corvantix::a2a
