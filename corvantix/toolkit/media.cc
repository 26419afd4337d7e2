/*
 * Offers media verbs as tools and routes each call to a provider, and converts the records of a
 * data-described provider to and from JSON. A tool's Execute runs toolResult, which calls route;
 * route cleans the arguments, walks the supporting providers in preference order and calls one
 * through callMediaVerb, and toolResult then turns the result or error into tool output. The verb
 * table ties this together: it supplies tool names, schemas and default argument lists, and route
 * rejects arguments it lacks. On the JSON side, each FromJson runs a reader that keeps going after
 * errors, and the outcome is checked once at the end.
 */
#include "corvantix/toolkit/media.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/record.h"
#include "base/strings.h"

namespace corvantix::inline toolkit {

namespace {

// A local result file bigger than this is refused instead of read into a part.
constexpr uint64_t kMaxMediaFileBytes = 512ull << 20;

// Carries no job id and no wrapped error. The status matters beyond the text: isMediaUnavailable
// reads "unavailable" as leave to try another provider, while "failed" ends the routing.
base::Error mediaErr(std::string message, std::string status) {
  return base::Error::Make<MediaError>(std::move(message), std::move(status));
}

// A string shorter than the prefix compares unequal rather than throwing, because compare clamps
// the length and position 0 is valid even for an empty string.
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The first key of `args` (sorted) that `accepted` does not name, or "".
std::string firstUnaccepted(const std::vector<MediaArg>& accepted, const base::Json& args) {
  // A set makes repeated names in a provider's list harmless here.
  std::set<std::string> names;
  for (const MediaArg& a : accepted) names.insert(a.Name);
  // Keys come in sorted order, so the reported name does not depend on how the caller ordered
  // them: with only "prompt" accepted, a call with "width" and "seed" reports "seed".
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (names.count(it.key()) == 0) return it.key();
  }
  return "";
}

// Writing. A list or map that is always written is null when empty.

template <typename T, typename F>
base::OrderedJson listOrNull(const std::vector<T>& items, F each) {
  // Gives null rather than [] for an empty list; the readers take null back as an empty list, so
  // the round trip holds.
  if (items.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const T& item : items) out.push_back(each(item));
  return out;
}

// The elements may be any JSON values; each is copied into the ordered type so that it can sit
// inside an ordered document.
base::OrderedJson valuesOrNull(const std::vector<base::Json>& values) {
  return listOrNull(values, [](const base::Json& v) { return base::OrderedCopy(v); });
}

base::OrderedJson textMapOrNull(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Reading. Each reader takes the cursor of its record inside the whole
// document, so that an error names the member's path from the document's
// root; all of a document's readers share its first error.

void readStrings(const base::RecordReader& m, std::vector<std::string>* out) {
  for (const base::RecordReader& e : m.Elements()) {
    std::string s;  // a null element reads as ""
    e.String(&s);
    // The error state is shared by the whole document, so this also stops after the first element
    // when an earlier member has already failed.
    if (!e.ok()) return;
    out->push_back(std::move(s));
  }
}

// Elements are taken as they are, with no type check, so status or code values may be strings,
// numbers or null.
void readValues(const base::RecordReader& m, std::vector<base::Json>* out) {
  for (const base::RecordReader& e : m.Elements()) out->push_back(*e.value());
}

void readTextMap(const base::RecordReader& m, std::map<std::string, std::string>* out) {
  if (!m.Object()) return;
  for (auto it = m.value()->begin(); it != m.value()->end(); ++it) {
    std::string s;
    // Going through Member, instead of reading the iterator's value directly, puts the key into
    // the path of a possible error.
    m.Member(it.key()).String(&s);
    if (!m.ok()) return;
    (*out)[it.key()] = std::move(s);
  }
}

// Reads an optional record member: set only when present and not null.
template <typename T, typename F>
void readOptional(const base::RecordReader& r, std::string_view key, std::optional<T>* out, F read) {
  // A missing or null member leaves the optional unset, but an empty object sets it to a record of
  // default values. So "usage": {} reads as a set Usage with no figures, and is written back as an
  // empty object.
  base::RecordReader m = r.Object(key);
  if (!m.present()) return;
  T v;
  // The value is stored even if this read fails; that does no harm because the callers discard
  // everything they decoded once the shared error is set.
  read(m, &v);
  *out = std::move(v);
}

// Each optional is assigned only when its read reports a value, so an absent count stays unset and
// is not confused with a reported 0. That is also why n can be reused for both counts.
void readUsage(const base::RecordReader& r, MediaUsage* u) {
  // Checks that the record is an object. The return value can be dropped because a mismatch is
  // kept in the shared error, which the decoding entry point tests; the other record readers open
  // the same way.
  r.Object();
  int64_t n = 0;
  if (r.Int("inputTokens", &n)) u->InputTokens = n;
  if (r.Int("outputTokens", &n)) u->OutputTokens = n;
  double d = 0;
  if (r.Float("costUsd", &d)) u->CostUsd = d;
  r.Object("raw", &u->Raw);
}

void readFile(const base::RecordReader& r, MediaFile* f) {
  r.Object();
  r.String("type", &f->Type);
  r.String("mimeType", &f->MimeType);
  r.String("url", &f->URL);
  r.String("path", &f->Path);
  r.String("data", &f->Data);
}

// Leaves hasText at false, so a result that went through JSON no longer tells a deliberate empty
// text from no text.
void readResult(const base::RecordReader& r, MediaResult* res) {
  r.Object();
  for (const base::RecordReader& e : r.Member("files").Elements()) {
    MediaFile f;
    readFile(e, &f);
    res->Files.push_back(std::move(f));
  }
  r.String("text", &res->Text);
  r.String("jobId", &res->JobID);
  r.String("status", &res->Status);
  readOptional(r, "usage", &res->Usage, readUsage);
  r.String("style", &res->Style);
  r.String("model", &res->Model);
}

void readStart(const base::RecordReader& r, MediaStart* s) {
  r.Object();
  r.String("method", &s->Method);
  r.String("path", &s->Path);
}

void readPoll(const base::RecordReader& r, MediaPoll* p) {
  r.Object();
  r.String("method", &p->Method);
  r.String("path", &p->Path);
  r.String("statusPath", &p->StatusPath);
  // Done and Failed keep the JSON type of their values, so the number 2 and the string "2" remain
  // distinct statuses.
  readValues(r.Member("done"), &p->Done);
  readValues(r.Member("failed"), &p->Failed);
  r.String("errorPath", &p->ErrorPath);
  // An absent interval or timeout stays 0, the same value that ToJson leaves out.
  r.Int("intervalMs", &p->IntervalMs);
  r.Int("timeoutMs", &p->TimeoutMs);
}

void readEnvelope(const base::RecordReader& r, MediaErrorEnvelope* e) {
  r.Object();
  r.String("codePath", &e->CodePath);
  readValues(r.Member("okValues"), &e->OkValues);
  r.String("messagePath", &e->MessagePath);
}

void readVerb(const base::RecordReader& r, MediaVerb* v) {
  r.Object();
  r.String("mode", &v->Mode);
  r.String("kind", &v->Kind);
  // Start is a plain member, unlike Poll below, so a document without "start" gives an empty
  // request rather than an unset one.
  readStart(r.Member("start"), &v->Start);
  r.Object("defaults", &v->Defaults);
  readTextMap(r.Member("args"), &v->Args);
  readStrings(r.Member("required"), &v->Required);
  r.String("idPath", &v->IDPath);
  readOptional(r, "poll", &v->Poll, readPoll);
  r.String("resultPath", &v->ResultPath);
}

// Decodes a whole document as one record; errors read
// "media: decode <what>: <path>: want ..., got ...".
template <typename T>
base::Result<T> decodeRecord(const base::Json& j, const char* what, void (*read)(const base::RecordReader&, T*)) {
  // The reader runs to its end even after an error, and only the check below decides. A partly
  // filled record therefore never reaches the caller, and new readers need no error handling of
  // their own for that to hold.
  base::RecordReader r(j);
  T out;
  read(r, &out);
  if (!r.ok()) return base::Error::Wrap(fmt::format("media: decode {}", what), r.error());
  return out;
}

}  // namespace

base::OrderedJson MediaUsage::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  // Tests whether the optional is set, not its value: a count of 0 is written as 0, and only an
  // unset one disappears.
  if (InputTokens) j["inputTokens"] = *InputTokens;
  if (OutputTokens) j["outputTokens"] = *OutputTokens;
  if (CostUsd) j["costUsd"] = *CostUsd;
  // Only null is left out, so an empty Raw object is still written. MediaVerb's Defaults differs,
  // being dropped when empty.
  if (!Raw.is_null()) j["raw"] = base::OrderedCopy(Raw);
  return j;
}

base::Result<MediaUsage> MediaUsage::FromJson(const base::Json& j) { return decodeRecord(j, "usage", readUsage); }

base::OrderedJson MediaFile::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  // Type and MimeType are written even when empty; the three content fields appear only when
  // filled, and more than one of them may be.
  j["type"] = Type;
  j["mimeType"] = MimeType;
  if (!URL.empty()) j["url"] = URL;
  if (!Path.empty()) j["path"] = Path;
  if (!Data.empty()) j["data"] = Data;
  return j;
}

base::Result<MediaFile> MediaFile::FromJson(const base::Json& j) { return decodeRecord(j, "file", readFile); }

base::OrderedJson MediaResult::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  // The lambda fixes the element form, so files nest in the same shape that MediaFile::FromJson
  // reads.
  j["files"] = listOrNull(Files, [](const MediaFile& f) { return f.ToJson(); });
  if (!Text.empty()) j["text"] = Text;
  if (!JobID.empty()) j["jobId"] = JobID;
  j["status"] = Status;
  if (Usage) j["usage"] = Usage->ToJson();
  if (!Style.empty()) j["style"] = Style;
  if (!Model.empty()) j["model"] = Model;
  return j;
}

base::Result<MediaResult> MediaResult::FromJson(const base::Json& j) { return decodeRecord(j, "result", readResult); }

base::OrderedJson MediaStart::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!Method.empty()) j["method"] = Method;
  j["path"] = Path;
  return j;
}

base::Result<MediaStart> MediaStart::FromJson(const base::Json& j) { return decodeRecord(j, "start", readStart); }

// The order of assignments is the order of members in the output, so moving a line here, or in
// another ToJson, changes the written document.
base::OrderedJson MediaPoll::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!Method.empty()) j["method"] = Method;
  j["path"] = Path;
  j["statusPath"] = StatusPath;
  j["done"] = valuesOrNull(Done);
  j["failed"] = valuesOrNull(Failed);
  if (!ErrorPath.empty()) j["errorPath"] = ErrorPath;
  if (IntervalMs != 0) j["intervalMs"] = IntervalMs;
  if (TimeoutMs != 0) j["timeoutMs"] = TimeoutMs;
  return j;
}

base::Result<MediaPoll> MediaPoll::FromJson(const base::Json& j) { return decodeRecord(j, "poll", readPoll); }

base::OrderedJson MediaErrorEnvelope::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["codePath"] = CodePath;
  j["okValues"] = valuesOrNull(OkValues);
  if (!MessagePath.empty()) j["messagePath"] = MessagePath;
  return j;
}

base::Result<MediaErrorEnvelope> MediaErrorEnvelope::FromJson(const base::Json& j) {
  return decodeRecord(j, "error envelope", readEnvelope);
}

base::OrderedJson MediaVerb::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["mode"] = Mode;
  j["kind"] = Kind;
  // Written even when Start is empty, as an object holding at least its path.
  j["start"] = Start.ToJson();
  if (!Defaults.empty()) j["defaults"] = base::OrderedCopy(Defaults);
  j["args"] = textMapOrNull(Args);
  if (!Required.empty()) j["required"] = Required;
  if (!IDPath.empty()) j["idPath"] = IDPath;
  if (Poll) j["poll"] = Poll->ToJson();
  j["resultPath"] = ResultPath;
  return j;
}

base::Result<MediaVerb> MediaVerb::FromJson(const base::Json& j) { return decodeRecord(j, "verb", readVerb); }

base::OrderedJson MediaStyle::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!Label.empty()) j["name"] = Label;
  j["baseUrl"] = BaseURL;
  // The guard comes first because textMapOrNull would otherwise write null; headers are left out
  // when empty, while a verb's args are written as null.
  if (!Headers.empty()) j["headers"] = textMapOrNull(Headers);
  if (ErrorEnvelope) j["errorEnvelope"] = ErrorEnvelope->ToJson();
  if (Verbs.empty()) {
    j["verbs"] = nullptr;
  } else {
    base::OrderedJson verbs = base::OrderedJson::object();
    // Verbs is a std::map, so the verbs are written sorted by name, whatever order they were added
    // in.
    for (const auto& [name, v] : Verbs) verbs[name] = v.ToJson();
    j["verbs"] = std::move(verbs);
  }
  return j;
}

// Fills an existing object instead of returning a new one, as MediaStyle is abstract and
// decodeRecord could not create it. Everything is read into locals first and moved over only after
// the error check.
base::Error MediaStyle::FromJson(const base::Json& j) {
  base::RecordReader r(j);
  r.Object();
  std::string label;
  std::string baseURL;
  std::map<std::string, std::string> headers;
  std::optional<MediaErrorEnvelope> envelope;
  std::map<std::string, MediaVerb> verbs;
  r.String("name", &label);
  r.String("baseUrl", &baseURL);
  readTextMap(r.Member("headers"), &headers);
  readOptional(r, "errorEnvelope", &envelope, readEnvelope);
  if (base::RecordReader vs = r.Object("verbs"); vs.present()) {
    // Testing r works although vs does the reading, because both share the document's error; the
    // loop ends at the first bad verb.
    for (auto it = vs.value()->begin(); it != vs.value()->end() && r.ok(); ++it) {
      MediaVerb v;
      readVerb(vs.Member(it.key()), &v);
      verbs[it.key()] = std::move(v);
    }
  }
  // All or nothing: a bad document leaves the style as it was.
  if (!r.ok()) return base::Error::Wrap("media: decode style", r.error());
  // From here the document replaces the old data and is not merged with it: a document without
  // "headers" clears the headers the style had.
  Label = std::move(label);
  BaseURL = std::move(baseURL);
  Headers = std::move(headers);
  ErrorEnvelope = std::move(envelope);
  Verbs = std::move(verbs);
  return {};
}

MediaError::MediaError(std::string message, std::string status, std::string jobID, base::Error err)
    : Message(std::move(message)), Status(std::move(status)), JobID(std::move(jobID)), Err(std::move(err)) {}

// A function-local static is built once, on first use and safely across threads, so every caller
// compares against the same error.
const base::Error& ErrMediaUnavailable() {
  static const base::Error e = base::Error::New("media: unavailable");
  return e;
}

// Looks for the shared error, then for a MediaError, and continues from that one's Err. For a
// "failed" MediaError whose Err is an "unavailable" one, the first round finds no match and the
// second returns true. An empty Err or an error of another kind ends the search with false, and 64
// rounds bound a very long chain.
bool isMediaUnavailable(const base::Error& err) {
  base::Error e = err;
  for (int depth = 0; e && depth < 64; depth++) {
    if (e.Is(ErrMediaUnavailable())) return true;
    const MediaError* m = e.As<MediaError>();
    if (m == nullptr) return false;
    if (m->Status == "unavailable") return true;
    e = m->Err;
  }
  return false;
}

// Row order sets the order of the tools, and argument order decides which missing argument is
// named first. Each Verb must equal a string tested in callMediaVerb: a new row without a branch
// there would offer a tool whose calls end in "failed".
const std::vector<MediaVerbSpec>& mediaVerbTable() {
  static const std::vector<MediaVerbSpec> table = {
      {"image",
       "generate_image",
       "Generate an image from a text prompt.",
       {{"prompt", "string", "", true, "What to draw."},
        {"width", "integer", "", false, "Width in pixels."},
        {"height", "integer", "", false, "Height in pixels."},
        {"aspectRatio", "string", "", false, "Aspect ratio, e.g. 16:9."},
        {"seed", "integer", "", false, "Seed for reproducible output."}}},
      {"video",
       "generate_video",
       "Generate a short video from a prompt, optionally starting from an image. Can take minutes.",
       {{"prompt", "string", "", true, "What should happen in the video."},
        {"image", "string", "", false, "URL or local path of the starting image."},
        {"seconds", "integer", "", false, "Video length in seconds."},
        {"aspectRatio", "string", "", false, "Aspect ratio, e.g. 9:16."}}},
      {"speech",
       "generate_speech",
       "Speak text aloud and return the audio.",
       {{"text", "string", "", true, "The text to speak."},
        {"voice", "string", "", false, "Voice name or id, including a cloned voice."}}},
      {"music",
       "generate_music",
       "Generate music from a text prompt and return the audio.",
       {{"prompt", "string", "", true, "Style, mood and instruments of the music."},
        {"seconds", "integer", "", false, "Length in seconds."},
        {"instrumental", "boolean", "", false, "True for no vocals."},
        {"lyrics", "string", "", false, "Lyrics to sing."}}},
      {"transcribe",
       "transcribe_audio",
       "Transcribe speech in an audio file to text.",
       {{"audio", "string", "", true, "URL or local path of the audio."},
        {"language", "string", "", false, "Language of the speech as an ISO 639-1 code, e.g. en."}}},
      {"cloneVoice",
       "clone_voice",
       "Create a cloned voice from audio samples and return its voice id.",
       {{"name", "string", "", true, "Name for the new voice."},
        {"samples", "array", "string", true, "URLs or local paths of audio samples of the voice."}}},
      {"talk",
       "talking_video",
       "Make the person in an image speak, from speech audio or from text (lip-synced video).",
       {{"image", "string", "", true, "URL or local path of the face image."},
        {"audio", "string", "", false, "URL or local path of the speech audio."},
        {"text", "string", "", false, "Text to speak when no audio is given."},
        {"voice", "string", "", false, "Voice for the text."}}},
  };
  return table;
}

const MediaVerbSpec& mediaVerbSpecOf(const std::string& verb) {
  // Static so that the returned reference stays valid. For an unknown verb the empty argument list
  // makes route reject any argument given.
  static const MediaVerbSpec empty;
  for (const MediaVerbSpec& s : mediaVerbTable()) {
    if (s.Verb == verb) return s;
  }
  return empty;
}

std::vector<MediaArg> clientArgs(const MediaClient& c, const std::string& verb) {
  // A cross-cast between two unrelated bases: it succeeds when the provider's own class derives
  // from both MediaClient and MediaArgsProvider, and gives null otherwise.
  if (auto* p = dynamic_cast<const MediaArgsProvider*>(&c)) {
    // A set but empty list is returned as it is and means the provider accepts no arguments; only
    // nullopt goes on to the table.
    if (std::optional<std::vector<MediaArg>> own = p->Args(verb)) return *own;
  }
  std::vector<MediaArg> out;
  for (const MediaArgSpec& a : mediaVerbSpecOf(verb).Args) out.push_back(MediaArg{a.Name, a.Required});
  return out;
}

// Only the presence of a key is tested, so a null value would count as given; route removes nulls
// before calling this. Arguments that are not an object count as having no keys.
std::string missingRequired(const std::vector<MediaArg>& accepted, const std::string& verb, const base::Json& args) {
  std::vector<std::string> missing;
  for (const MediaArg& a : accepted) {
    if (a.Required && !(args.is_object() && args.contains(a.Name)) &&
        std::find(missing.begin(), missing.end(), a.Name) == missing.end()) {
      missing.push_back(a.Name);
    }
  }
  if (missing.empty()) return "";
  // The table's order wins over the provider's. If a provider lists "samples" before "name" for
  // cloneVoice and the call has neither, "name" is reported.
  for (const MediaArgSpec& a : mediaVerbSpecOf(verb).Args) {
    if (std::find(missing.begin(), missing.end(), a.Name) != missing.end()) return a.Name;
  }
  // Reached when none of the missing names is in the table; the provider's own order decides then.
  return missing.front();
}

base::Result<MediaResult> callMediaVerb(const base::Context& ctx, MediaClient& c, const std::string& verb,
                                        const base::Json& args, const MediaCall& call) {
  if (verb == "image") return c.Image(ctx, args, call);
  if (verb == "video") return c.Video(ctx, args, call);
  if (verb == "speech") return c.Speech(ctx, args, call);
  if (verb == "music") return c.Music(ctx, args, call);
  if (verb == "transcribe") return c.Transcribe(ctx, args, call);
  if (verb == "cloneVoice") return c.CloneVoice(ctx, args, call);
  if (verb == "talk") return c.Talk(ctx, args, call);
  // Reached when a provider claims support for a verb outside this chain. The status "failed"
  // makes route stop here instead of trying the next provider.
  return mediaErr(fmt::format("media: no client supports {}", base::Quote(verb)), "failed");
}

std::string mediaSourceID(const MediaClient& c) {
  // Reads the fields rather than calling Name, which a concrete style may override; the label
  // therefore follows CLI, then Label, whatever Name returns.
  if (auto* s = dynamic_cast<const MediaStyle*>(&c)) {
    if (!s->CLI.empty()) return s->CLI;
    if (!s->Label.empty()) return s->Label;
    return "style";
  }
  return c.Name();
}

Media::Media(std::vector<std::shared_ptr<MediaClient>> cs, base::Env* e)
    : clients(std::move(cs)), env(e != nullptr ? e : base::Env::Default()) {
  // Dropping null providers once, here, is what lets the other methods dereference each entry
  // without a check. The env pointer is not owned and is also copied into the tools, so it must
  // outlive both this router and them.
  clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
}

// Supports is asked anew on each call, so a provider whose answer changes is picked up by routing,
// while tools already built stay as they are.
std::vector<std::shared_ptr<MediaClient>> Media::candidates(const std::string& verb) const {
  std::vector<std::shared_ptr<MediaClient>> out;
  for (const auto& c : clients) {
    if (c->Supports(verb)) out.push_back(c);
  }
  return out;
}

std::string Media::noun() const {
  for (const auto& c : clients) {
    if (dynamic_cast<const MediaStyle*>(c.get()) == nullptr) return "client";
  }
  return "style";
}

std::vector<Tool> Media::Tools() const {
  std::vector<Tool> out;
  for (const MediaVerbSpec& row : mediaVerbTable()) {
    std::vector<std::shared_ptr<MediaClient>> cands = candidates(row.Verb);
    if (cands.empty()) continue;
    std::map<std::string, bool> accepted;  // the last entry of a name counts
    // Only the most preferred provider shapes the schema. Fallback providers may accept other
    // arguments; route checks each against its own list at call time. With "prompt" listed first
    // as optional and then as required, it ends up required.
    for (const MediaArg& a : clientArgs(*cands.front(), row.Verb)) accepted[a.Name] = a.Required;
    base::Json props = base::Json::object();
    base::Json required = base::Json::array();
    // Walking the table's arguments keeps its order, types and descriptions; the provider decides
    // only which appear and which are required. A name it accepts that the table lacks never shows
    // up.
    for (const MediaArgSpec& a : row.Args) {
      auto it = accepted.find(a.Name);
      if (it == accepted.end()) continue;
      base::Json p = {{"type", a.Type}, {"description", a.Description}};
      // An array schema needs its element type: "samples" becomes an array with items of type
      // string.
      if (a.Type == "array") p["items"] = {{"type", a.ItemType}};
      props[a.Name] = std::move(p);
      if (it->second) required.push_back(a.Name);
    }
    // Fields not assigned below keep what the template gives them.
    Tool t = mediaToolTemplate();
    t.Name = row.ToolName;
    t.Description = row.Description;
    t.InputSchema = {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
    // Holds for any arguments because the router is not changed by calls and providers are
    // required to accept concurrent ones.
    t.ConcurrencySafe = [](const base::Json&) { return true; };
    // Copied so that the closure holds its own string and does not depend on the loop's row.
    std::string verb = row.Verb;
    // The tool shares the router's providers, so it outlives this Media.
    auto self = std::make_shared<Media>(clients, env);
    t.Execute = [self, verb](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
      // A call without a tool context runs under the background context.
      base::Context ctx = tc != nullptr ? tc->Ctx : base::Background();
      return self->toolResult(ctx, verb, args);
    };
    out.push_back(std::move(t));
  }
  return out;
}

MediaRoute Media::route(const base::Context& ctx, const std::string& verb, const base::Json& args,
                        const MediaCall& call) const {
  MediaRoute out;
  std::vector<std::shared_ptr<MediaClient>> cands = candidates(verb);
  if (cands.empty()) {
    out.err = mediaErr(fmt::format("media: no {} supports {}", noun(), base::Quote(verb)), "failed");
    return out;
  }
  base::Json clean = base::Json::object();  // sorted keys, no nulls
  // Arguments that are not an object are treated as none, so they usually surface later as a
  // missing required argument.
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      // A null counts as not given: with "seed": null, a provider that does not accept "seed" can
      // still take the call.
      if (!it->is_null()) clean[it.key()] = *it;
    }
  }
  const MediaVerbSpec& row = mediaVerbSpecOf(verb);
  // An argument outside the table fails the call at once, before any provider is considered, even
  // if a provider's own list names it.
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    bool known = std::any_of(row.Args.begin(), row.Args.end(), [&](const MediaArgSpec& a) { return a.Name == it.key(); });
    if (!known) {
      out.err = mediaErr(fmt::format("{}: argument {} not supported", verb, base::Quote(it.key())), "failed");
      return out;
    }
  }
  // One reason per provider passed over. Each path that continues the loop adds one, so the final
  // message accounts for every candidate.
  std::vector<std::string> problems;
  for (const auto& c : cands) {
    std::vector<MediaArg> accepted = clientArgs(*c, verb);
    // Both checks run before the provider is called, so a mismatch costs no request. If the first
    // provider lacks "seed" and the second accepts it, a call with "seed" goes to the second.
    if (std::string k = firstUnaccepted(accepted, clean); !k.empty()) {
      problems.push_back(fmt::format("{}: argument {} not supported", c->Name(), base::Quote(k)));
      continue;
    }
    if (std::string m = missingRequired(accepted, verb, clean); !m.empty()) {
      problems.push_back(fmt::format("{}: missing required argument {}", c->Name(), base::Quote(m)));
      continue;
    }
    base::Result<MediaResult> r = callMediaVerb(ctx, *c, verb, clean, call);
    if (r.ok()) {
      out.result = std::move(r).value();
      // A label the provider set itself is kept; only an empty one is filled in.
      if (out.result.Style.empty()) out.result.Style = mediaSourceID(*c);
      if (out.result.Model.empty()) {
        if (auto* s = dynamic_cast<const MediaStyle*>(c.get())) {
          // The model for the verb comes before the default: with Models holding image -> "a" and
          // Model "b", an image call reports "a" and a video call "b". Providers that are not a
          // MediaStyle keep an empty model.
          auto m = s->Config.Models.find(verb);
          out.result.Model = m != s->Config.Models.end() ? m->second : s->Config.Model;
        }
      }
      out.client = c->Name();
      return out;
    }
    if (isMediaUnavailable(r.error())) {
      problems.push_back(r.error().message());
      continue;
    }
    out.client = c->Name();
    // Any other error is passed on unchanged and ends the loop, so a job that failed at one
    // provider is not started again at the next.
    out.err = r.error();
    return out;
  }
  // The status is "unavailable" even when providers were passed over only because of their
  // arguments, so isMediaUnavailable is true for this error.
  out.err = mediaErr(
      fmt::format("media: no client available for {}: {}", base::Quote(verb), base::Join(problems, "; ")),
      "unavailable");
  return out;
}

ToolResult Media::toolResult(const base::Context& ctx, const std::string& verb, const base::Json& args) const {
  MediaRoute rt = route(ctx, verb, args, MediaCall{});
  if (rt.err) {
    // A routing error becomes ordinary output with IsError set, and carries no metadata.
    ToolResult r;
    r.Output = rt.err.message();
    r.IsError = true;
    return r;
  }
  const MediaResult& res = rt.result;
  base::Json meta = {{"source", "media"}, {"verb", verb}, {"client", rt.client}, {"status", res.Status}};
  if (!res.JobID.empty()) meta["jobId"] = res.JobID;
  // ToJson gives an ordered document, while the metadata is a sorted one, hence the conversion.
  if (res.Usage) meta["usage"] = base::SortedCopy(res.Usage->ToJson());

  // For transcribe and cloneVoice the text is the answer, even when empty, and any files are
  // ignored. Other verbs answer with text only if there are no files and the provider set hasText;
  // Text alone is not enough.
  if (verb == "transcribe" || verb == "cloneVoice" || (res.Files.empty() && res.hasText)) {
    ToolResult r;
    r.Output = res.Text;
    r.Metadata = std::move(meta);
    return r;
  }
  std::vector<std::string> lines;
  std::vector<ContentPart> parts;
  for (const MediaFile& f : res.Files) {
    // This chain picks what the reader sees, preferring the path; the chain further down picks the
    // content, preferring inline data. A file with both Path and Data is listed by its path but is
    // not read from disk.
    if (!f.Path.empty()) {
      lines.push_back(f.Path);
    } else if (!f.URL.empty()) {
      lines.push_back(f.URL);
    } else {
      // Decoded only to count bytes: "aGk=" shows as 2 bytes, and data that does not decode shows
      // as 0.
      base::Result<std::string> raw = base::Base64Decode(f.Data);
      lines.push_back(fmt::format("inline {} {} bytes", f.MimeType, raw.ok() ? raw->size() : 0));
    }
    ContentPart p;
    p.Type = f.Type;
    p.MimeType = f.MimeType;
    p.path = f.Path;
    if (!f.Data.empty()) {
      p.Data = f.Data;
    } else if (startsWith(f.URL, "http://") || startsWith(f.URL, "https://")) {
      p.URL = f.URL;
    } else {
      std::string path = f.Path;
      if (path.empty()) path = startsWith(f.URL, "file://") ? f.URL.substr(7) : f.URL;
      base::Result<std::string> bytes = env->ReadFile(path, kMaxMediaFileBytes);
      if (!bytes.ok()) {
        // One unreadable file fails the whole answer: the parts gathered so far and the metadata
        // are dropped.
        ToolResult r;
        r.Output = fmt::format("{}: cannot read {}: {}", verb, base::Quote(path), bytes.error().message());
        r.IsError = true;
        return r;
      }
      p.Data = base::Base64Encode(*bytes);
    }
    parts.push_back(std::move(p));
  }
  // The first file alone decides the word, with "audio" as the default. Type "file" is announced
  // as video, so two files led by an image give "image ready: " followed by one line for each.
  std::string kind = "audio";
  if (!res.Files.empty() && res.Files.front().Type == "image") kind = "image";
  if (!res.Files.empty() && res.Files.front().Type == "file") kind = "video";
  ToolResult r;
  r.Output = kind + " ready: " + base::Join(lines, "\n");
  r.Parts = std::move(parts);
  r.Metadata = std::move(meta);
  return r;
}

}  // namespace corvantix::toolkit
