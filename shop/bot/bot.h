// The conversation bot's public face: the customer message a channel hands
// in (`Inbound`), one reply going out (`Out`), the three one-operation
// interfaces the bot talks through (`Sender`, `Typer`, `Brain`), and the
// `Bot` with the collaborators the program sets and the operations the
// channels and the console call.
//
// One `Bot` serves every channel. Message handling, the model turn, the
// shop tool actions and the reply templates live in their own files of
// this folder; their steps are private members of `Bot`, and the records
// only they share (the turn state, the word tables) are in
// shop/bot/bot_internal.h. Tests reach the private steps through a test
// peer (`BotPeer`, defined by the tests).
//
// Thread-safety: `Inbound` and `Out` are plain values. `Bot::mu` serialises
// the handling of messages (and owner operations that must not interleave
// with a conversation); the turn state belongs to the message holding it.
// `Sender`, `Typer` and `Brain` implementations must be callable from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/template/template.h"
#include "corvantix/records.h"
#include "corvantix/toolkit.h"
#include "shop/hours/daytime.h"
#include "shop/store/types.h"

namespace formats {
class DecodeBudget;
}  // namespace formats

namespace shop {

class Store;

// One message a customer sent on a chat channel, as the channel read it.
struct Inbound {
  std::string Channel;    // "whatsapp", "telegram", "web" or "terminal"
  std::string Account;    // the channel account that received it; may be empty
  std::string SenderID;   // the sender's address on the channel (replies go there)
  std::string Phone;      // the sender's phone, a prefixed id of the channel, or empty
  std::string Name;       // the sender's display name; may be empty
  std::string Text;       // the text (for a voice note, its transcript)
  bool Voice = false;     // the message was a voice note
  std::string AudioPath;  // the saved audio of a voice note, when any
  double Lat = 0;         // shared location, degrees; 0 and 0 for none
  double Lng = 0;         // shared location, degrees
  std::string LocLabel;   // name or address of a shared venue
  shop::Time Time;        // when the message was sent

  // True when Lat or Lng is not 0 (NaN counts as not 0).
  bool HasLocation() const;
  // The customer key: Phone, or Channel ":" SenderID when Phone is empty.
  std::string Key() const;
  // The trimmed label, a blank and a maps link for the coordinates, trimmed
  // as a whole (without a label: the link alone).
  std::string LocationText() const;
};

// One reply the shop sends.
struct Out {
  std::string Text{};   // the text; the caption when Image is set
  std::string Image{};  // path of an image to send, or empty
  std::string kind{};   // the bot's own role of the reply: "cart", "handoff", "ask_address" or empty
  std::string added{};  // for a "cart" reply: what was added ("%d x %s")
};

// Delivers one reply to a customer (the guard, the channel hub).
class Sender {
 public:
  virtual ~Sender() = default;
  // Returns once the reply was handed to the channel or refused; a refusal
  // or failure is the error. Nothing is retried.
  virtual base::Error Send(const Customer& c, const Out& o) = 0;
};

// A channel that can show a typing indicator.
class Typer {
 public:
  virtual ~Typer() = default;
  // Switches the indicator of the chat at `chat` on or off.
  virtual void Typing(const std::string& chat, bool on) = 0;
};

// The language model behind the bot.
class Brain {
 public:
  virtual ~Brain() = default;
  // One model turn on `text`, during which the model may call the tools of
  // `tk`: every call is executed through `tk` before Run returns, and the
  // result lists the calls in the order they ran. A failed run returns its
  // error together with whatever calls it recorded.
  virtual std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& text,
                                                           const corvantix::Toolkit* tk) = 0;
};

struct turnState;    // the model turn in progress (shop/bot/bot_internal.h)
struct builtinRule;  // one built-in keyword rule (shop/bot/faq_builtin.h)

// The conversation bot. The shell sets the public collaborators once, before
// the first message, and leaves them alone afterwards.
class Bot {
 public:
  Bot();
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  std::shared_ptr<Store> S;                  // the shop database
  std::shared_ptr<Brain> M;                  // the model; never absent
  std::shared_ptr<shop::Sender> Send;        // where replies go; absent: logged, not sent
  std::function<void(const std::string&)> Debug;  // diagnostic lines; absent: none
  std::function<shop::Time()> Now;           // the bot's clock; absent: the store's (its owner's)
  std::string Dir;                           // the data folder; empty: no images attached
  std::shared_ptr<formats::DecodeBudget> Decodes;  // bounds receipt thumbnails' decodes; absent: unbounded

  // Held for the whole handling of one message; owner operations that must
  // not interleave with a conversation take it too.
  std::mutex mu;

  // The current time from Now when set, else from the store's clock.
  shop::Time now() const;

  // Handles one customer message under the bot's lock: upsert, block
  // check, log, the address step, the time picker, the confirmation, the
  // fast path, else one model turn; every reply logged, then sent. The
  // replies logged and handed to the sender (none when dropped).
  std::vector<Out> Handle(const base::Context& ctx, const Inbound& in);
  // The update message for the order's current status; a paid order gets
  // its receipt image written under `dir` and attached.
  Out StatusMessage(const Order& o, const std::string& dir) const;
  // An owner message to a customer: logged with tool "owner", then sent
  // through the Sender ("no sender connected" without one). Does not take
  // the bot's lock.
  base::Error Notify(const Customer& c, const Out& o) const;
  // Renders the reply template `name` with `data` plus the wording table
  // under "W" (computed afresh on every call).
  std::string renderW(std::string_view name, base::TemplateMap data) const;

 private:
  friend class BotPeer;       // the tests' access to the steps below
  friend struct builtinSays;  // the built-in rules' replies (faq_builtin.cc)

  // Formats `f` with `args` and passes the line to Debug, when set.
  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... args) const {
    if (Debug) Debug(fmt::format(f, std::forward<A>(args)...));
  }

  // ---- reply templates (templates.cc) ----
  // (Inside Bot members the word splitter must be called as shop::words,
  // since this member hides it.)
  // The wording table by the setting "sells": order/Order/Pick/Slot/SlotFull.
  base::TemplateMap words() const;
  // Records a hand-off of `text` for `c` with `reason`; the one reply with
  // the hand-off sentence (kind "handoff").
  std::vector<Out> handoff(std::string_view text, std::string_view reason, const Customer& c) const;

  // ---- shop tool actions (actions.cc) and the model turn (model_turn.cc) ----
  // Every action answers with replies and never an error: what it cannot do
  // it hands over. `text` is always the customer's own message.
  // The FAQ answer best matching `query` (the model's question and the text);
  // without one, the built-in fallback on the text, else a hand-off.
  std::vector<Out> faq(std::string_view query, std::string_view text, const Customer& c);
  // The sellable products matching `query` by keywords, best first (ties
  // in id order).
  std::vector<Product> matchProducts(std::string_view query) const;
  // One reply listing up to 5 products matching `query`, with the first
  // listed photo; without a match the built-in fallback, else a hand-off.
  std::vector<Out> search(std::string_view query, std::string_view text, const Customer& c);
  // Adds the product best matching `product` to the customer's cart; one
  // cart reply (kind "cart"), the no-stock reply, or a hand-off.
  std::vector<Out> add(std::string_view product, std::string_view qty, std::string_view text,
                       const Customer& c) const;
  // Sets the cart's delivery slot from `slot` (a position or label words);
  // for a booking cart, the time picker on the text instead.
  std::vector<Out> pickSlot(std::string_view slot, std::string_view text, const Customer& c);
  // The cart reply for `o`, opening with "Added <added>." when `added` is set.
  std::string cartText(const Order& o, std::string_view added) const;
  // The product's photo under <Dir>/images, or empty (also without Dir).
  std::string photo(const Product& p) const;
  // The one payment reply for the order (UPI QR, owner's QR, link or note).
  Out payQR(const Order& o) const;
  // The toolkit of the ten shop tools, built on first use and kept.
  base::Result<std::shared_ptr<corvantix::Toolkit>> Toolkit();
  // One model turn on `text` for `c`: the tool name and raw text for the
  // chat log, and the replies.
  struct Asked {
    std::string tool;         // the first call's name, or "none"
    std::string raw;          // every call printed, joined by " + "
    std::vector<Out> replies; // what to send
  };
  Asked ask(const base::Context& ctx, const std::string& text, const Customer& c);
  // Executes one tool call of the turn in progress (one action per
  // message; further add_to_order calls after add_to_order merge into one
  // cart reply); the text the model gets back.
  std::string exec(const std::string& name, const base::Json& args);
  // The action of the tool `name`; missing arguments read as empty.
  std::vector<Out> run(const std::string& name, const std::map<std::string, std::string>& args,
                       std::string_view text, const Customer& c);
  // -- the actions call these three of message handling and the fast path
  // (declared here once; defined with Handle and goFirst) --
  // Confirms the customer's ready cart when `text` is a yes-word; replies.
  std::vector<Out> confirm(std::string_view text, const Customer& c);
  // Reads a day or time choice for a booking cart; replies and whether the
  // text was taken as a choice.
  std::pair<std::vector<Out>, bool> pickTime(const Order& cart, std::string_view text, const Customer& c);
  // A built-in rule, else the catalogue, on the customer's text; replies and
  // whether it settled the message.
  std::pair<std::vector<Out>, bool> fallback(const Customer& c, std::string_view text);

  // ---- built-in rules (faq_builtin.cc), the fast path (fastpath.cc) and
  // the handling of one message (handle.cc) ----
  // The first built-in rule that fires on `text`, or null.
  const builtinRule* builtinMatch(std::string_view text) const;
  // What a built-in rule answers.
  struct Builtin {
    std::vector<Out> replies;  // what to send
    std::string name;          // the rule's name, or "faq" when the owner's FAQ answered
    bool handled = false;      // a rule fired
  };
  // The replies of the first rule that fires on `text` for `c`; an owner
  // FAQ answer comes first for the rules that allow it.
  Builtin builtin(const Customer& c, std::string_view text);
  // The owner's FAQ answer best sharing key words with `text`, or empty.
  std::string ownerFAQ(std::string_view text) const;
  // Records a hand-off of `text` for `c` with `reason`; one reply `reply`
  // of kind "handoff".
  std::vector<Out> handoffSay(std::string_view text, std::string_view reason, std::string_view reply,
                              const Customer& c) const;
  // What the fast path settled.
  struct FastPath {
    std::string tool;          // tool name for the chat log
    std::string raw;           // raw marker for the chat log ("go:...")
    std::vector<Out> replies;  // what to send
    bool settled = false;      // false: the model turn answers
  };
  // Settles a message without the model when it can: with items in the
  // cart only the built-in rules (not slots, stock, price, duration);
  // otherwise a bare greeting, a booking phrase naming an item, the
  // built-in rules and a catalogue request, in that order.
  FastPath goFirst(const Customer& c, std::string_view text);
  // The shop's introduction.
  std::vector<Out> greet() const;
  // The item a booking or wanting phrase names ("book haircut"), or none.
  std::optional<Product> bookIntent(std::string_view text) const;
  // The message asks for the catalogue (and names no item).
  bool isCatalogAsk(std::string_view text) const;
  // The catalogue reply (up to 20 sellable items), or a hand-off.
  std::vector<Out> catalog(const Customer& c, std::string_view text) const;
  // The product the message names, apart from the rule words, or none.
  std::optional<Product> namedItem(std::string_view text) const;
  // The opening-hours answer, with the weekday asked about and today.
  std::string hoursText(std::string_view text) const;
  // The next free times of the service named (or the first service).
  std::vector<Out> nextFree(const Customer& c, std::string_view text) const;
  // The delivery-address step: a location, or the address asked for. A
  // typed text with the word "cancel" is no address: it is handed over, the
  // wait for an address ends and the cart stays as it is.
  std::vector<Out> address(std::string_view text, bool hasLocation, const Customer& c);
  // The cart when it holds a service and no booked time yet, else none.
  std::optional<Order> awaitingTime(const Customer& c) const;
  // The cart exists, has lines and is ready to confirm.
  bool awaitingYes(const Customer& c) const;

  std::shared_ptr<corvantix::Toolkit> tk;  // the shop tools, built on the first model turn
  std::unique_ptr<turnState> turn;         // the model turn in progress, or none
};

}  // namespace shop
