// The terminal chat: a developer talks to the shop's bot from a terminal.
//
// Each line typed is one message of one test customer (`--phone`,
// `--name`) on the channel "terminal", account "chat"; the bot's replies
// come back as "shop> " lines and, unless quiet, its diagnostic lines (the
// model's raw tool calls among them) as "      [<line>]". The same store
// and model brain as the running shop are used, but no send guard, no
// other channel and no shop-file check. With a console address the owner
// console is served beside the conversation, so owner actions (order
// status, replies) can be tried while chatting.
//
//   customer> do you have honey?
//         [search_products(query=honey)]
//   shop> ...
//         (0.03s)
//
// Lines: a leading byte-order mark and surrounding blanks are dropped and
// empty lines skipped; "# ..." is echoed and not sent; "voice:<file>"
// transcribes the file and sends the transcript.
//
// Thread-safety: the conversation runs on the calling thread. The terminal
// channel's lock keeps its lines whole when console request tasks notify
// the customer through it at the same time.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "shop/channels/channel.h"
#include "shop/app/serve.h"

namespace shop::app {

// The terminal as a chat channel: replies are printed, nothing is received.
class termChannel : public channels::Channel {
 public:
  // Prints to `out`, which must outlive the channel.
  explicit termChannel(std::ostream& out) : out_(&out) {}

  // "chat".
  std::string Account() override { return "chat"; }
  // "terminal".
  std::string Name() override { return "terminal"; }
  // Each line of `text` (split at line feeds; "" is one empty line) as
  // "shop> <line>". Never fails.
  base::Error Send(const std::string& to, const std::string& text) override;
  // The caption as Send prints it, then "shop> [image] <path>" with
  // backslashes turned into forward slashes; the image is not opened.
  base::Error SendImage(const std::string& to, const std::string& path, const std::string& caption) override;
  // Does nothing: the terminal channel never delivers messages.
  base::Error Start(const base::Context& ctx, channels::MessageFunc onMessage) override;
  // "terminal".
  std::string Status() override { return "terminal"; }

  // Writes `text` as it is under the lock (the chat's own lines).
  void print(const std::string& text);

 private:
  std::mutex mu_;       // keeps lines of different tasks from interleaving
  std::ostream* out_;   // where lines go
};

// What the chat is given (the chat flags, the streams and the seams).
struct ChatOptions {
  std::string db = "vendara.db";      // the database file
  std::string http = ":8081";         // console address; "" runs none
  std::string phone = "+31600000001"; // the customer's phone and sender id
  std::string name;                   // the customer's name
  bool quiet = false;                 // hide the diagnostic lines
  Transcriber transcribe;             // voice lines; empty: builtTranscriber()
};

// Runs the chat on `in` until it ends, printing to `out`; returns the exit
// code (0). A database that cannot be opened and a console address that
// cannot be listened on end the process fatally.
int chat(const ChatOptions& opts, std::istream& in, std::ostream& out);

}  // namespace shop::app
