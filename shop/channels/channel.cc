/*
 * Keeps the connected channels by name and account, feeds their incoming messages to one handler
 * and routes replies back. `Add` starts a channel and stores its cancel function, which `Remove`,
 * a later `Add` of the same key or the destructor calls. `mu` guards both maps and is released
 * before cancel functions run, so one that calls back into the hub can't deadlock.
 */
#include "shop/channels/channel.h"

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace shop::channels {

std::string chanKey(const std::string& name, const std::string& account) { return name + "/" + account; }

Hub::Hub() : OnMessage(std::make_shared<callbackSlot>()) {}

Hub::~Hub() {
  std::map<std::string, std::function<void()>> left;
  {
    std::lock_guard<std::mutex> hold(mu);
    left.swap(stops);
    chans.clear();
  }
  for (auto& [key, cancel] : left) {
    if (cancel) cancel();
  }
}

// Takes effect for running channels too, because the forwarder reads the slot on each message.
void Hub::SetOnMessage(MessageFunc fn) {
  std::lock_guard<std::mutex> hold(OnMessage->mu);
  OnMessage->fn = std::move(fn);
}

base::Error Hub::Add(std::shared_ptr<Channel> ch) {
  if (!ch) return base::Error::New("no channel");
  std::string key = chanKey(ch->Name(), ch->Account());
  // Stops the old channel before the new one starts; if Start then fails, the key stays empty.
  Remove(ch->Name(), ch->Account());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Held weakly, so a channel that outlives the hub drops its messages.
  std::weak_ptr<callbackSlot> slot = OnMessage;
  MessageFunc forward = [slot](const shop::Inbound& m) {
    std::shared_ptr<callbackSlot> s = slot.lock();
    if (!s) return;
    MessageFunc fn;
    {
      std::lock_guard<std::mutex> hold(s->mu);
      // Copied under the lock and called outside it, so the handler may itself call SetOnMessage.
      fn = s->fn;
    }
    if (fn) fn(m);
  };
  if (base::Error err = ch->Start(ctx, std::move(forward))) {
    cancel();
    return err;
  }

  std::function<void()> replaced;
  {
    std::lock_guard<std::mutex> hold(mu);
    // Another Add of the same key may have registered while this channel
    // started; it is replaced here and must not keep running unowned.
    if (auto it = stops.find(key); it != stops.end()) replaced = std::move(it->second);
    chans[key] = std::move(ch);
    stops[key] = cancel;
  }
  if (replaced) replaced();
  return {};
}

void Hub::Remove(const std::string& name, const std::string& account) {
  std::string key = chanKey(name, account);
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (auto it = stops.find(key); it != stops.end()) {
      cancel = std::move(it->second);
      stops.erase(it);
    }
    chans.erase(key);
  }
  // An unknown key leaves `cancel` empty and nothing happens.
  if (cancel) cancel();
}

std::shared_ptr<Channel> Hub::Get(const std::string& name, const std::string& account) {
  std::lock_guard<std::mutex> hold(mu);
  auto it = chans.find(chanKey(name, account));
  return it == chans.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Channel>> Hub::List() {
  std::lock_guard<std::mutex> hold(mu);
  std::vector<std::shared_ptr<Channel>> out;
  out.reserve(chans.size());
  for (const auto& [key, ch] : chans) out.push_back(ch);  // std::map: byte order of keys
  return out;
}

void Hub::Close() {
  // Walks the copy from List, since Remove locks `mu` and erases from the map.
  for (const std::shared_ptr<Channel>& ch : List()) Remove(ch->Name(), ch->Account());
}

base::Result<std::shared_ptr<Channel>> Hub::route(const shop::Customer& c) {
  if (c.Channel.empty()) {
    return base::Error::Format("{} has no channel; Vendara AI only replies to people who wrote first", c.Phone);
  }
  std::shared_ptr<Channel> ch = Get(c.Channel, c.Account);
  if (!ch) return base::Error::Format("{} account {} is not connected", c.Channel, base::Quote(c.Account));
  return ch;
}

base::Error Hub::Send(const shop::Customer& c, const shop::Out& o) {
  base::Result<std::shared_ptr<Channel>> ch = route(c);
  if (!ch.ok()) return ch.error();
  if (!o.Image.empty()) return (*ch)->SendImage(c.JID, o.Image, o.Text);
  return (*ch)->Send(c.JID, o.Text);
}

void Hub::Typing(const shop::Customer& c, bool on) {
  base::Result<std::shared_ptr<Channel>> ch = route(c);
  if (!ch.ok()) return;
  // Typing is optional: a channel that isn't a Typer is passed over.
  if (auto* t = dynamic_cast<shop::Typer*>(ch->get())) t->Typing(c.JID, on);
}

}  // namespace shop::channels
