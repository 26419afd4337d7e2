// The model brain: the local model server as a child process and the agent
// client that asks it to pick one of the shop's ten tools.
//
// `StartBrain` reads the settings `model_path`, `llama_server`,
// `soul_in_prompt` and `soul`, starts the server (`StartLlama`: the stored
// "llama-server" or the configured one, on a free port of 127.0.0.1, health
// polled every 300 ms for at most 90 s) and builds the `Brain` (`NewBrain`):
// a corvantix Client on the server's OpenAI-style interface with one model
// request per run, temperature 0, at most 120 tokens, tool choice
// "required", thinking switched off, and the ten shop tools always declared
// in one fixed form (`toolsDeclaration`), whatever toolkit a run is given.
//
//   auto started = shop::app::StartBrain(*store);
//   if (!started.ok()) ...;                    // log, hand customers over
//   bot.M = started->brain;
//   ... at shut-down: started->stop();
//
// Thread-safety: the declaration and the request parameters are built once
// and only read afterwards. A brain may be called from several threads.
// `Llama::Stop` may be called from any thread, once the start returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/os/platform.h"
#include "base/os/process.h"
#include "corvantix/client.h"
#include "shop/bot/bot.h"

namespace shop {
class Store;
}

namespace shop::app {

// The fixed system prompt.
inline constexpr const char kSystemPrompt[] =
    "You are the WhatsApp assistant of a small organic shop. For every customer message call exactly one tool. "
    "Use none for anything unrelated to the shop.";

// The model file when the setting `model_path` is empty.
inline constexpr const char kDefaultModel[] = "models/qwen35-0.8b-q4km.gguf";

// The ten shop tools as every model request declares them: compact JSON,
// members in the fixed order type, function{name, description,
// parameters{type, properties, required}}. Built once.
const std::string& toolsDeclaration();

// The table merged into every request body: tool_choice "required",
// temperature 0, max_tokens 120, chat_template_kwargs
// {"enable_thinking": false}.
const base::Json& requestParams();

// The running model server.
struct Llama {
  std::string URL;                    // "http://127.0.0.1:<port>", no trailing slash
  std::unique_ptr<base::Process> cmd;  // the server process; null when none started

  // Kills the server and waits for it; nothing on a record without a process.
  void Stop();
};

// How StartLlama runs (tests shorten the waits and pick the environment).
struct LlamaOptions {
  std::chrono::milliseconds HealthWait{90'000};  // health deadline after the start
  std::chrono::milliseconds HealthEvery{300};    // pause after a failed attempt
  std::vector<std::string> Env;                  // "KEY=VALUE" added to the child's environment
  base::Platform* platform = base::Platform::Default();  // folders of the stored copies
  base::Env* env = base::Env::Default();                 // file access
};

// Starts the model server: `configured` (empty: the stored "llama-server")
// with `model` on a free port, then waits until GET /health answers 200.
// The server is killed when this process dies, however it dies; call this
// from a thread that lives as long as the process (the main thread), since
// the system ties that to the starting thread.
// Each health attempt is bounded by the time left before the deadline, so a
// server that accepts and never answers cannot hold the start past it.
// Errors: helper's error; "model file <path>: <cause>"; the listener's error;
// "start <exe>: <cause>"; "llama-server did not become healthy on port <n>"
// (the process is then killed and waited for).
base::Result<std::unique_ptr<Llama>> StartLlama(const std::string& configured, const std::string& model,
                                                const LlamaOptions& opts = {});

// A free TCP port on 127.0.0.1 (a listener on port 0, closed again).
base::Result<int> freePort();

// The client options of every brain: base address (trailing "/" removed)
// + "/v1", style "openai", model and key "local", the system prompt (with
// "\nShop context: " and the context when there is one), one turn, one tool
// at a time, the request parameters and the tools declaration.
corvantix::ClientOptions brainOptions(const std::string& base, const std::string& shopContext);

// The brain on the server at `base`; `shopContext` may be empty.
std::shared_ptr<shop::Brain> NewBrain(const std::string& base, const std::string& shopContext);

// The shop description made short for the prompt: white space collapsed;
// above 300 bytes, cut after the last sentence mark among the first 300
// bytes when it lies past byte 100, else to the first 300 bytes.
std::string CompactSoul(std::string_view text);

// What StartBrain gives: the brain and the function that stops its server.
struct StartedBrain {
  std::shared_ptr<shop::Brain> brain;  // the model brain
  std::function<void()> stop;          // ends the model server
};

// The server as the settings ask for it: `model_path` (or the default)
// through findFile, `llama_server` unless it is a name that counts as not
// set. The tool-choice evaluation starts its server this way too.
base::Result<std::unique_ptr<Llama>> startConfiguredLlama(shop::Store& s, const LlamaOptions& opts = {});

// Starts the server and builds the brain; the shop context is CompactSoul
// of `soul` when `soul_in_prompt` is exactly "on", else empty.
base::Result<StartedBrain> StartBrain(shop::Store& s, const LlamaOptions& opts = {});

}  // namespace shop::app
