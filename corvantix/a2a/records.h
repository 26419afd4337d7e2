// The agent-to-agent (A2A) records both sides use: tasks with their status,
// messages, parts and artifacts, and the agent card as a client reads it.
//
// JSON forms: a key noted "left out when empty" is not written for an empty
// text, an empty or absent list or an absent record; every other key is
// always written. Decoding goes through base/json/record.h: member names
// match exactly first and then without regard to letter case, JSON null
// leaves a member empty, and a member of another JSON type is a decoding
// error naming its path ("status.state: want a string, got number").
//
// Thread-safety: plain values and free functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix::a2a {

// One part of a message or artifact; only the kind "text" is made or read.
struct A2APart {
  std::string Kind;                 // "kind"
  std::optional<std::string> Text;  // "text": always written, null when absent
};

// A message of a task.
struct A2AMessage {
  std::string Role;            // "role": "user" or "agent"
  std::string MessageID;       // "messageId", left out when empty
  std::vector<A2APart> Parts;  // "parts", left out when empty
};

// Where a task stands.
struct A2ATaskStatus {
  std::string State;                   // "state": "submitted", "working", "completed", ...
  std::optional<A2AMessage> Message;   // "message", left out when absent
};

// An output of a task.
struct A2AArtifact {
  std::string ArtifactID;      // "artifactId", left out when empty
  std::vector<A2APart> Parts;  // "parts", left out when empty
};

// One task.
struct A2ATask {
  std::string ID;                       // "id"
  std::string ContextID;                // "contextId", left out when empty
  A2ATaskStatus Status;                 // "status"
  std::vector<A2AArtifact> Artifacts;   // "artifacts", left out when empty
  std::vector<A2AMessage> History;      // "history", left out when empty
};

// A skill on a card, as a client reads it; every key left out when empty.
struct A2ASkill {
  std::string ID;                     // "id"
  std::string Name;                   // "name"
  std::string Description;            // "description"
  std::vector<std::string> Tags;      // "tags"
  std::vector<std::string> Examples;  // "examples"
};

// An agent card, as a client reads it. "name" is always written; the rest
// is left out when empty.
struct AgentCard {
  std::string Name;                              // "name"
  std::string Description;                       // "description"
  std::string Version;                           // "version"
  std::string ProtocolVersion;                   // "protocolVersion"
  base::Json Capabilities;                       // "capabilities": any object; null when none
  std::vector<std::string> DefaultInputModes;    // "defaultInputModes"
  std::vector<std::string> DefaultOutputModes;   // "defaultOutputModes"
  std::vector<A2ASkill> Skills;                  // "skills"
  std::string URL;                               // "url"
};

// A text part.
A2APart TextPart(std::string text);

// JSON forms, keys in the order of the records above.
base::OrderedJson A2APartToJson(const A2APart& p);
base::OrderedJson A2AMessageToJson(const A2AMessage& m);
base::OrderedJson A2ATaskToJson(const A2ATask& t);
base::OrderedJson AgentCardToJson(const AgentCard& c);

// Decoding from JSON values and text. The text forms fail on text that is
// no JSON, and every form fails when the value (or a member) has another
// JSON type than the record wants.
base::Result<A2ATask> A2ATaskFromJson(const base::Json& j);
base::Result<A2ATask> ParseA2ATask(std::string_view text);
base::Result<AgentCard> AgentCardFromJson(const base::Json& j);
base::Result<AgentCard> ParseAgentCard(std::string_view text);

}  // namespace corvantix::a2a

// The library's public names stay corvantix::X.
namespace corvantix {
using a2a::A2AArtifact;
using a2a::A2AMessage;
using a2a::A2AMessageToJson;
using a2a::A2APart;
using a2a::A2APartToJson;
using a2a::A2ASkill;
using a2a::A2ATask;
using a2a::A2ATaskFromJson;
using a2a::A2ATaskStatus;
using a2a::A2ATaskToJson;
using a2a::AgentCard;
using a2a::AgentCardFromJson;
using a2a::AgentCardToJson;
using a2a::ParseA2ATask;
using a2a::ParseAgentCard;
using a2a::TextPart;
}  // namespace corvantix
