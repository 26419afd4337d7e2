// Chat channels and the hub that holds the running ones.
//
// Every way a customer reaches the shop (WhatsApp, Telegram, the local web
// chat, the terminal chat) is one `Channel`. The `Hub` keeps the running
// channels under the key "<name>/<account>", starts and stops them, hands
// every message a channel receives to one callback (`OnMessage`), and sends
// each reply of the bot back through the channel and account the customer
// last wrote on. The hub is the innermost `shop::Sender`: the send guard
// passes replies to it, and the terminal chat uses it directly.
//
//   auto hub = std::make_shared<shop::channels::Hub>();
//   hub->SetOnMessage([&](const shop::Inbound& m) { receive(store, bot, m); });
//   if (base::Error e = hub->Add(std::make_shared<WebChat>(store))) log(e);
//   hub->Send(customer, shop::Out{.Text = "Hello"});
//
// A channel lives from a successful `Add` until `Remove` (directly, through
// `Close`, or through another `Add` under the same key); its context, which
// descends from no other, is cancelled then, and that ends its own tasks and
// child processes. `Remove` does not wait for them.
//
// Thread-safety: every operation of `Hub` may be called from any thread.
// One lock guards the channel tables and the callback; it is held only for
// table reads and writes, never while a channel starts, sends or is
// cancelled. The callback runs on the task of the channel that delivered
// the message, so several channels may call it at once. Channel
// implementations must allow `Send`, `SendImage` and `Typing` from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shop/bot/bot.h"
#include "shop/store/types.h"

namespace shop::channels {

// The message callback a channel's Start gets: one message in, nothing out.
using MessageFunc = std::function<void(const shop::Inbound&)>;

// One chat channel instance. A channel may also implement shop::Typer to
// show a typing indicator.
class Channel {
 public:
  virtual ~Channel() = default;
  // The account of this instance (which WhatsApp number, which bot).
  virtual std::string Account() = 0;
  // The channel kind: "whatsapp", "telegram", "web" or "terminal".
  virtual std::string Name() = 0;
  // Sends a text message to one address on this channel.
  virtual base::Error Send(const std::string& to, const std::string& text) = 0;
  // Sends an image file with a caption to one address.
  virtual base::Error SendImage(const std::string& to, const std::string& path, const std::string& caption) = 0;
  // Starts receiving: returns promptly, leaving its own tasks running until
  // `ctx` ends; each received message goes to `onMessage`.
  virtual base::Error Start(const base::Context& ctx, MessageFunc onMessage) = 0;
  // One line of state for the owner's channel list.
  virtual std::string Status() = 0;
};

// The key of a channel in the hub: name "/" account (e.g. "web/local").
std::string chanKey(const std::string& name, const std::string& account);

// The running channels and the reply routing.
class Hub : public shop::Sender {
 public:
  Hub();
  // Cancels the channels still registered (as Close does).
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The message callback, read at the moment of each message; unset: the
  // message is dropped. May be set at any time.
  void SetOnMessage(MessageFunc fn);

  // Replaces any channel under the same key (cancelling it first), starts
  // `ch` with a fresh context and registers it. A failed Start cancels that
  // context, registers nothing and returns Start's error unchanged. When two
  // Adds of one key race, the one registered last wins and the other is
  // cancelled, so no started channel is ever left running unregistered.
  base::Error Add(std::shared_ptr<Channel> ch);
  // Unregisters the channel under (name, account) and cancels its context;
  // an unknown key does nothing.
  void Remove(const std::string& name, const std::string& account);
  // The running channel under (name, account), or null.
  std::shared_ptr<Channel> Get(const std::string& name, const std::string& account);
  // The running channels in byte order of their keys.
  std::vector<std::shared_ptr<Channel>> List();
  // Removes every running channel, one by one in List order (shut-down).
  void Close();

  // Sends the reply through the customer's channel and account, to its JID:
  // an image with the text as caption, else the text. Routing errors and the
  // channel's error are returned unchanged.
  base::Error Send(const shop::Customer& c, const shop::Out& o) override;
  // Shows or clears the typing indicator for the customer when the channel
  // is a shop::Typer; otherwise, or when it cannot be routed, nothing.
  void Typing(const shop::Customer& c, bool on);

 private:
  // The callback slot outlives the hub for channels whose tasks still run.
  struct callbackSlot {
    std::mutex mu;        // guards fn
    MessageFunc fn;       // the current OnMessage
  };

  // The running channel for the customer, or the routing error.
  base::Result<std::shared_ptr<Channel>> route(const shop::Customer& c);

  std::shared_ptr<callbackSlot> OnMessage;               // the message callback
  std::mutex mu;                                         // guards chans and stops
  std::map<std::string, std::shared_ptr<Channel>> chans;  // key -> running channel
  std::map<std::string, std::function<void()>> stops;    // key -> cancel of its context
};

}  // namespace shop::channels
