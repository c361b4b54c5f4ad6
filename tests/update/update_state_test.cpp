// The published states: the update-state writer (seq, copy, event after the change) and the
// keeper state's event.
#include "update/update_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/apps_state.hpp"
#include "lib/app.hpp"
#include "support/event_shell.hpp"

namespace {

using vm::json::Json;

using vm::test::EventShell;

class PublishedStateTest : public ::testing::Test {
 protected:
  vm::AppState state_;
  EventShell shell_;
  vm::Runtime runtime_{2, 2};
  // Declared after state_, shell_ and runtime_, so all three are already constructed when app_ is
  // built from them, since members start in declaration order.
  vm::App app_{state_, runtime_, vm::Platform{&shell_, nullptr}};
};

TEST_F(PublishedStateTest, EveryWriteRaisesSeqByOneAndSendsTheCopyItMade) {
  const vm::UpdateState first = vm::change_update_state(app_, [](vm::UpdateState& s) {
    s.status = "available";
    s.version = "0.3.0";
    s.notes = "Faster installs";
    s.checked_at = 1'700'000'000;
  });
  // A write that changes nothing visible still counts.
  const vm::UpdateState second = vm::change_update_state(app_, [](vm::UpdateState&) {});

  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(second.seq, 2u);
  // The stored state after the last write equals the copy that write returned, seq included.
  EXPECT_EQ(vm::copy_update_state(state_.self_update), second);

  const auto sent = shell_.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "update-state");
  // Fields the writer never touched still go out. For example, current, received and holding keep
  // the values the state already held, and the unset total and message appear as null, in a fixed
  // key order.
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"status":"available","current":"0.2.41","version":"0.3.0",)"
            R"("notes":"Faster installs","received":0,"total":null,"message":null,)"
            R"("checked_at":1700000000,"holding":true,"seq":1})");
  // The second event is checked against the encoder's output for the returned copy rather than a
  // literal, so it must carry that same copy.
  EXPECT_EQ(sent[1].payload, vm::update_state_json(second));
}

TEST_F(PublishedStateTest, AFailedSendChangesNothingForTheWriter) {
  // The shell's emits now fail. The write still lands and seq still advances, and the shell still
  // records the attempt, as the count of one below shows.
  shell_.fail_emits = true;
  const vm::UpdateState s = vm::change_update_state(app_, [](vm::UpdateState& u) {
    u.status = "error";
    u.message = "the update server did not answer in time";
  });
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(vm::copy_update_state(state_.self_update).status, "error");
  EXPECT_EQ(shell_.sent().size(), 1u);
}

// Writers on several threads: no write is lost and no seq is sent twice, though the events may
// leave in any order.
TEST_F(PublishedStateTest, ConcurrentWritersGiveEverySeqExactlyOnce) {
  // 6 threads × 200 writes is 1200 events. Sorted, their seqs must read exactly 1 to 1200, so any
  // duplicate or gap breaks the match at its index.
  constexpr int kThreads = 6;
  constexpr int kWrites = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kWrites; ++i) {
        // received = t*1000+i differs for every write because i stays below 1000; thread 3's
        // eighth write stores 3007.
        vm::change_update_state(app_, [&](vm::UpdateState& s) { s.received = t * 1000 + i; });
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::uint64_t> seqs;
  for (const auto& sent : shell_.sent()) seqs.push_back(sent.payload["seq"].get<std::uint64_t>());
  std::ranges::sort(seqs);
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kWrites));
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_EQ(vm::copy_update_state(state_.self_update).seq,
            static_cast<std::uint64_t>(kThreads * kWrites));
}

TEST_F(PublishedStateTest, AppsStateGoesOutWholeWithAbsentValuesAsNull) {
  state_.apps.update([](vm::AppsState& s) {
    s.enabled = false;
    s.checked_at = 1'700'000'100;
    s.apps.push_back({"halvex-app", "Halvex", "1.2.0", "1.3.0", 5'000'000, "available",
                      std::nullopt, 1'700'000'050});
    s.apps.push_back({"halvex-xp12", "Halvex for X-Plane 12", std::nullopt, std::nullopt,
                      std::nullopt, "unknown", "could not read the release manifest",
                      1'700'000'060});
  });
  const vm::AppsState copy = vm::copy_apps_state(state_.apps);
  // The copy is emitted as it is. The second app's missing installed, latest and size go out as
  // null, and busy shows false though this test never set it.
  vm::emit_apps_state(app_, copy);

  const auto sent = shell_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "apps-state");
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"enabled":false,"checked_at":1700000100,"busy":false,"apps":[)"
            R"({"slug":"halvex-app","name":"Halvex","installed":"1.2.0","latest":"1.3.0",)"
            R"("size":5000000,"status":"available","message":null,"at":1700000050},)"
            R"({"slug":"halvex-xp12","name":"Halvex for X-Plane 12","installed":null,)"
            R"("latest":null,"size":null,"status":"unknown",)"
            R"("message":"could not read the release manifest","at":1700000060}]})");
}

}  // namespace
