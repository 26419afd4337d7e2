/*
 * Checks the in-memory conversation store: transcripts are saved and read by id, and List reports
 * the ids with the time of their last save. Save and Get both copy, so neither side can change the
 * other's messages afterwards. Tests about order pass in a FakeClock and move it by hand, which
 * makes times and ties exact without any waiting. The last test uses the store from several
 * threads at once.
 */
#include "corvantix/conversation_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvantix {
namespace {

using Clock = std::chrono::system_clock;
using base::Json;

// A clock that only moves when told to.
struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::seconds(1700000000));
  // The function captures this and reads t at each call, so later changes to t are seen. The
  // FakeClock must therefore outlive the store and stay at the same address; tests declare it
  // first.
  InMemoryConversationStore::Clock fn() {
    return [this] { return t; };
  }
};

std::vector<std::string> ids(const std::vector<ConversationInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.ID);
  return out;
}

TEST(ConversationStore, SaveThenGetReturnsAnIndependentCopy) {
  InMemoryConversationStore store;
  std::vector<Json> msgs = {Json{{"role", "user"}, {"content", "hi"}},
                            Json{{"role", "assistant"}, {"content", "hello"}}};
  // Save returns an error that tests as false on success, hence ASSERT_FALSE here and in the tests
  // below.
  ASSERT_FALSE(store.Save("c1", msgs));
  auto got = store.Get("c1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, msgs);

  // Both the list and a message inside it are changed, so a copy that shared its messages would be
  // caught.
  got->push_back(Json{{"role", "user"}, {"content", "extra"}});
  (*got)[0]["content"] = "changed";
  auto again = store.Get("c1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, msgs);

  // Changing the caller's list after Save does not reach the store either.
  msgs.erase(msgs.begin());
  EXPECT_EQ(store.Get("c1")->size(), 2u);
}

// An unknown id is not an error. Get answers the same for it as for a saved empty transcript; only
// List tells the two apart.
TEST(ConversationStore, UnknownIdGivesEmptyTranscript) {
  InMemoryConversationStore store;
  auto got = store.Get("nobody");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(ConversationStore, SaveReplacesTheTranscript) {
  InMemoryConversationStore store;
  ASSERT_FALSE(store.Save("c", {Json{{"n", 1}}, Json{{"n", 2}}}));
  ASSERT_FALSE(store.Save("c", {Json{{"n", 3}}}));
  EXPECT_EQ(*store.Get("c"), (std::vector<Json>{Json{{"n", 3}}}));
  // An empty transcript is a stored conversation, not a missing one.
  ASSERT_FALSE(store.Save("c", {}));
  EXPECT_TRUE(store.Get("c")->empty());
  EXPECT_EQ(ids(*store.List()), std::vector<std::string>{"c"});
}

TEST(ConversationStore, ListSortsNewestFirstThenById) {
  FakeClock clock;
  InMemoryConversationStore store(clock.fn());
  for (const char* id : {"b", "a", "c"}) {
    // Each save gets its own second, so the times rise in the order b, a, c and the newest is c.
    clock.t += std::chrono::seconds(1);
    ASSERT_FALSE(store.Save(id, {Json{{"id", id}}}));
  }
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ((*list)[0].UpdatedAt, clock.t);

  // Saving "b" again moves it to the front.
  clock.t += std::chrono::seconds(1);
  ASSERT_FALSE(store.Save("b", {}));
  EXPECT_EQ(ids(*store.List()), (std::vector<std::string>{"b", "c", "a"}));

  // Ids saved within the same instant come out in id order.
  ASSERT_FALSE(store.Save("z", {}));
  ASSERT_FALSE(store.Save("m", {}));
  // The clock has not moved since "b" was saved again, so b, m and z share one time and sort by id
  // ahead of the older c and a.
  EXPECT_EQ(ids(*store.List()), (std::vector<std::string>{"b", "m", "z", "c", "a"}));
}

TEST(ConversationStore, SortConversationInfosTable) {
  auto at = [](int s) { return Clock::time_point(std::chrono::seconds(s)); };
  struct Case {
    std::vector<ConversationInfo> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"x", at(5)}}, {"x"}},
      {{{"a", at(1)}, {"b", at(2)}, {"c", at(3)}}, {"c", "b", "a"}},
      {{{"b", at(7)}, {"a", at(7)}, {"B", at(7)}}, {"B", "a", "b"}},  // byte order
      {{{"old", at(1)}, {"y", at(9)}, {"x", at(9)}}, {"x", "y", "old"}},
      {{{"zero", Clock::time_point{}}, {"one", at(1)}}, {"one", "zero"}},
  };
  // Each case is copied because the sort works in place and the table is const.
  for (auto c : cases) {
    sortConversationInfos(c.in);
    EXPECT_EQ(ids(c.in), c.want);
  }
}

// Deleting an id that was never saved counts as success, so callers need not check first.
TEST(ConversationStore, EmptyListAndDeleteOfUnknownId) {
  InMemoryConversationStore store;
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(store.Delete("never-saved"));
}

TEST(ConversationStore, DeleteRemovesTranscriptAndListing) {
  InMemoryConversationStore store;
  ASSERT_FALSE(store.Save("a", {Json{{"x", 1}}}));
  ASSERT_FALSE(store.Save("b", {Json{{"x", 2}}}));
  EXPECT_FALSE(store.Delete("a"));
  EXPECT_TRUE(store.Get("a")->empty());
  EXPECT_EQ(ids(*store.List()), std::vector<std::string>{"b"});
  EXPECT_EQ(store.Get("b")->size(), 1u);
}

TEST(ConversationStore, UsableThroughTheInterfaceFromManyThreads) {
  std::shared_ptr<ConversationStore> store = NewInMemoryConversationStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // The pointer is captured by value, so each thread keeps the store alive. Each thread has its
    // own id, which makes the expected size exact: after round i it must read back i + 1 messages.
    threads.emplace_back([store, t] {
      std::string id = "c" + std::to_string(t);
      std::vector<Json> msgs;
      for (int i = 0; i < 200; i++) {
        msgs.push_back(Json{{"i", i}});
        EXPECT_FALSE(store->Save(id, msgs));
        auto got = store->Get(id);
        // A failed ASSERT leaves only this lambda, so the other threads go on and the joins below
        // still happen.
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->size(), msgs.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The cast is unchecked and relies on NewInMemoryConversationStore creating exactly this type.
  auto mem = std::static_pointer_cast<InMemoryConversationStore>(store);
  EXPECT_EQ(mem->List()->size(), 8u);
}

}  // namespace
}  // namespace corvantix
