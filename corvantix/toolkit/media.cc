#include "corvantix/toolkit/media.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/record.h"
#include "base/strings.h"

namespace corvantix {

namespace {

// A local result file bigger than this is refused instead of read into a part.
constexpr uint64_t kMaxMediaFileBytes = 512ull << 20;

base::Error mediaErr(std::string message, std::string status) {
  return base::Error::Make<MediaError>(std::move(message), std::move(status));
}

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The first key of `args` (sorted) that `accepted` does not name, or "".
std::string firstUnaccepted(const std::vector<MediaArg>& accepted, const base::Json& args) {
  std::set<std::string> names;
  for (const MediaArg& a : accepted) names.insert(a.Name);
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (names.count(it.key()) == 0) return it.key();
  }
  return "";
}

}  // namespace

base::OrderedJson MediaUsage::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (InputTokens) j["inputTokens"] = *InputTokens;
  if (OutputTokens) j["outputTokens"] = *OutputTokens;
  if (CostUsd) j["costUsd"] = *CostUsd;
  if (!Raw.is_null()) j["raw"] = base::OrderedCopy(Raw);
  return j;
}

MediaError::MediaError(std::string message, std::string status, std::string jobID, base::Error err)
    : Message(std::move(message)), Status(std::move(status)), JobID(std::move(jobID)), Err(std::move(err)) {}

const base::Error& ErrMediaUnavailable() {
  static const base::Error e = base::Error::New("media: unavailable");
  return e;
}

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
  static const MediaVerbSpec empty;
  for (const MediaVerbSpec& s : mediaVerbTable()) {
    if (s.Verb == verb) return s;
  }
  return empty;
}

std::vector<MediaArg> clientArgs(const MediaClient& c, const std::string& verb) {
  if (auto* p = dynamic_cast<const MediaArgsProvider*>(&c)) {
    if (std::optional<std::vector<MediaArg>> own = p->Args(verb)) return *own;
  }
  std::vector<MediaArg> out;
  for (const MediaArgSpec& a : mediaVerbSpecOf(verb).Args) out.push_back(MediaArg{a.Name, a.Required});
  return out;
}

std::string missingRequired(const std::vector<MediaArg>& accepted, const std::string& verb, const base::Json& args) {
  std::vector<std::string> missing;
  for (const MediaArg& a : accepted) {
    if (a.Required && !(args.is_object() && args.contains(a.Name)) &&
        std::find(missing.begin(), missing.end(), a.Name) == missing.end()) {
      missing.push_back(a.Name);
    }
  }
  if (missing.empty()) return "";
  for (const MediaArgSpec& a : mediaVerbSpecOf(verb).Args) {
    if (std::find(missing.begin(), missing.end(), a.Name) != missing.end()) return a.Name;
  }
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
  return mediaErr(fmt::format("media: no client supports {}", base::Quote(verb)), "failed");
}

std::string mediaSourceID(const MediaClient& c) {
  if (auto* s = dynamic_cast<const MediaStyle*>(&c)) {
    if (!s->CLI.empty()) return s->CLI;
    if (!s->Label.empty()) return s->Label;
    return "style";
  }
  return c.Name();
}

Media::Media(std::vector<std::shared_ptr<MediaClient>> cs, base::Env* e)
    : clients(std::move(cs)), env(e != nullptr ? e : base::Env::Default()) {
  clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
}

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
    for (const MediaArg& a : clientArgs(*cands.front(), row.Verb)) accepted[a.Name] = a.Required;
    base::Json props = base::Json::object();
    base::Json required = base::Json::array();
    for (const MediaArgSpec& a : row.Args) {
      auto it = accepted.find(a.Name);
      if (it == accepted.end()) continue;
      base::Json p = {{"type", a.Type}, {"description", a.Description}};
      if (a.Type == "array") p["items"] = {{"type", a.ItemType}};
      props[a.Name] = std::move(p);
      if (it->second) required.push_back(a.Name);
    }
    Tool t = mediaToolTemplate();
    t.Name = row.ToolName;
    t.Description = row.Description;
    t.InputSchema = {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
    t.ConcurrencySafe = [](const base::Json&) { return true; };
    std::string verb = row.Verb;
    // The tool shares the router's providers, so it outlives this Media.
    auto self = std::make_shared<Media>(clients, env);
    t.Execute = [self, verb](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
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
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (!it->is_null()) clean[it.key()] = *it;
    }
  }
  const MediaVerbSpec& row = mediaVerbSpecOf(verb);
  for (auto it = clean.begin(); it != clean.end(); ++it) {
    bool known = std::any_of(row.Args.begin(), row.Args.end(), [&](const MediaArgSpec& a) { return a.Name == it.key(); });
    if (!known) {
      out.err = mediaErr(fmt::format("{}: argument {} not supported", verb, base::Quote(it.key())), "failed");
      return out;
    }
  }
  std::vector<std::string> problems;
  for (const auto& c : cands) {
    std::vector<MediaArg> accepted = clientArgs(*c, verb);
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
      if (out.result.Style.empty()) out.result.Style = mediaSourceID(*c);
      if (out.result.Model.empty()) {
        if (auto* s = dynamic_cast<const MediaStyle*>(c.get())) {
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
    out.err = r.error();
    return out;
  }
  out.err = mediaErr(
      fmt::format("media: no client available for {}: {}", base::Quote(verb), base::Join(problems, "; ")),
      "unavailable");
  return out;
}

ToolResult Media::toolResult(const base::Context& ctx, const std::string& verb, const base::Json& args) const {
  MediaRoute rt = route(ctx, verb, args, MediaCall{});
  if (rt.err) {
    ToolResult r;
    r.Output = rt.err.message();
    r.IsError = true;
    return r;
  }
  const MediaResult& res = rt.result;
  base::Json meta = {{"source", "media"}, {"verb", verb}, {"client", rt.client}, {"status", res.Status}};
  if (!res.JobID.empty()) meta["jobId"] = res.JobID;
  if (res.Usage) meta["usage"] = base::SortedCopy(res.Usage->ToJson());

  if (verb == "transcribe" || verb == "cloneVoice" || (res.Files.empty() && res.hasText)) {
    ToolResult r;
    r.Output = res.Text;
    r.Metadata = std::move(meta);
    return r;
  }
  std::vector<std::string> lines;
  std::vector<ContentPart> parts;
  for (const MediaFile& f : res.Files) {
    if (!f.Path.empty()) {
      lines.push_back(f.Path);
    } else if (!f.URL.empty()) {
      lines.push_back(f.URL);
    } else {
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
        ToolResult r;
        r.Output = fmt::format("{}: cannot read {}: {}", verb, base::Quote(path), bytes.error().message());
        r.IsError = true;
        return r;
      }
      p.Data = base::Base64Encode(*bytes);
    }
    parts.push_back(std::move(p));
  }
  std::string kind = "audio";
  if (!res.Files.empty() && res.Files.front().Type == "image") kind = "image";
  if (!res.Files.empty() && res.Files.front().Type == "file") kind = "video";
  ToolResult r;
  r.Output = kind + " ready: " + base::Join(lines, "\n");
  r.Parts = std::move(parts);
  r.Metadata = std::move(meta);
  return r;
}

}  // namespace corvantix
