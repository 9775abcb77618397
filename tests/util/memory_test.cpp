// The working-memory budget: work waits for room in order of asking, a task
// dearer than the whole budget runs alone, and counted caches give up entries
// so that work in flight and cached bytes together fit.
#include "korvel/util/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "support/gate.hpp"
#include "support/temp_dir.hpp"

namespace korvel::util {
namespace {

using testing::Gate;
using testing::let_others_run;

// Blocks until `count` requests wait in `memory` (no timing involved).
void wait_for_waiting(const WorkingMemory& memory, std::size_t count) {
  while (memory.waiting() < count) let_others_run();
}

// A cache whose size the test sets; trimming lowers it and is recorded.
struct FakeCache {
  std::atomic<std::size_t> held{0};
  std::atomic<int> trims{0};
  WorkingMemory::Cache counted(int rank) {
    return {[this] { return held.load(); },
            [this](std::size_t bytes) {
              held = std::min(held.load(), bytes);
              ++trims;
            },
            rank};
  }
};

TEST(WorkingMemory, ATaskLargerThanTheBudgetRunsAloneAndTheNextWaitsUntilItEnds) {
  WorkingMemory memory(100, 0);
  std::optional<WorkingMemory::Lease> big = memory.acquire(500);  // nothing else in flight: starts at once
  EXPECT_EQ(memory.in_flight(), 500u);

  std::atomic<bool> started{false};
  std::thread second([&] {
    const WorkingMemory::Lease lease = memory.acquire(10);
    started = true;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_FALSE(started);
  big.reset();
  second.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(memory.in_flight(), 0u);
  EXPECT_EQ(memory.waiting(), 0u);
}

TEST(WorkingMemory, ASecondTaskThatDoesNotFitWaitsForTheFirstOneThatFitsStartsAtOnce) {
  WorkingMemory memory(100, 0);
  std::optional<WorkingMemory::Lease> first = memory.acquire(60);
  {
    const WorkingMemory::Lease fits = memory.acquire(40);  // 60 + 40 within 100
    EXPECT_EQ(memory.in_flight(), 100u);
  }
  std::atomic<bool> started{false};
  std::thread second([&] {
    const WorkingMemory::Lease lease = memory.acquire(60);
    started = true;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_FALSE(started);
  EXPECT_EQ(memory.in_flight(), 60u);
  first.reset();
  second.join();
  EXPECT_TRUE(started);
}

TEST(WorkingMemory, RequestsStartInOrderSoAnOversizedOneIsNeverPassedByForEver) {
  WorkingMemory memory(100, 0);
  std::optional<WorkingMemory::Lease> small = memory.acquire(30);
  Gate big_running, big_may_end;
  std::thread big([&] {
    const WorkingMemory::Lease lease = memory.acquire(500);
    big_running.arrive();
    big_may_end.arrive_and_wait();
  });
  wait_for_waiting(memory, 1);
  std::atomic<bool> later_started{false};
  std::thread later([&] {
    const WorkingMemory::Lease lease = memory.acquire(10);  // would fit beside the 30, but asked after the 500
    later_started = true;
  });
  wait_for_waiting(memory, 2);
  let_others_run();
  EXPECT_FALSE(later_started);

  small.reset();
  big_running.wait_for_arrivals(1);  // the oversized request runs, alone
  EXPECT_EQ(memory.in_flight(), 500u);
  let_others_run();
  EXPECT_FALSE(later_started);
  big_may_end.open();
  big.join();
  later.join();
  EXPECT_TRUE(later_started);
  EXPECT_EQ(memory.in_flight(), 0u);
}

TEST(WorkingMemory, ManyThreadsWithTasksOfEverySizeAllFinish) {
  WorkingMemory memory(100, 20);
  FakeCache cache;
  cache.held = 90;
  const std::size_t number = memory.count_cache(cache.counted(0));
  std::atomic<std::size_t> peak{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::size_t bytes = static_cast<std::size_t>((t * 37 + i * 11) % 7 == 0 ? 250 : (t + i) % 40);
        const WorkingMemory::Lease lease = memory.acquire(bytes);
        const std::size_t now = memory.in_flight();
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Ordinary work stays within budget - floor; only an oversized task exceeds it, alone.
        if (bytes <= 80) EXPECT_LE(now, 80u);
        else EXPECT_EQ(now, bytes);
        cache.held = std::min<std::size_t>(cache.held.load() + 5, 200);  // the work fills the cache
      }
      ++done;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(memory.in_flight(), 0u);
  EXPECT_LE(memory.cached(), 100u);  // fitted once the last task ended
  memory.forget_cache(number);
}

TEST(WorkingMemory, CachesGiveWayToWorkDownToTheirFloorLowestRankFirst) {
  WorkingMemory memory(100, 20);
  FakeCache banks, pyramids;
  const std::size_t bank_number = memory.count_cache(banks.counted(3));
  memory.count_cache(pyramids.counted(0));
  banks.held = 50;
  pyramids.held = 40;
  EXPECT_EQ(memory.cached(), 90u);

  std::optional<WorkingMemory::Lease> first = memory.acquire(30);  // 30 + 90 > 100: the pyramids give way first
  EXPECT_EQ(pyramids.held, 20u);
  EXPECT_EQ(banks.held, 50u);
  std::optional<WorkingMemory::Lease> second = memory.acquire(50);  // 80 in flight: the caches keep their floor
  EXPECT_EQ(pyramids.held, 0u);
  EXPECT_EQ(banks.held, 20u);
  EXPECT_LE(memory.in_flight() + memory.cached(), memory.budget());

  // A task that ends refits what the work added to the caches meanwhile.
  banks.held = 60;
  second.reset();
  EXPECT_EQ(banks.held, 60u);  // 30 in flight + 60 fit
  pyramids.held = 30;
  first.reset();
  EXPECT_EQ(memory.cached(), 90u);  // nothing in flight: 90 fit
  memory.forget_cache(bank_number);
  EXPECT_EQ(memory.cached(), 30u);  // a forgotten cache no longer counts
}

TEST(WorkingMemory, WorkThatFillsNoCacheMayUseTheFloorTheCachesDoNotHold) {
  WorkingMemory memory(100, 50);
  FakeCache banks;
  memory.count_cache(banks.counted(0));
  banks.held = 20;
  // Room: 100 - min(50, 20) = 80 for unheld work, 50 for the rest.
  std::optional<WorkingMemory::Lease> first = memory.acquire(40, WorkingMemory::Floor::Unheld);
  std::optional<WorkingMemory::Lease> second = memory.acquire(40, WorkingMemory::Floor::Unheld);
  EXPECT_EQ(memory.in_flight(), 80u);
  EXPECT_EQ(banks.held, 20u);  // 80 + 20 fit: nothing was trimmed

  // More unheld work waits, and so does ordinary work, until the room is there again.
  std::atomic<int> started{0};
  std::thread third([&] {
    const WorkingMemory::Lease lease = memory.acquire(10, WorkingMemory::Floor::Unheld);
    ++started;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_EQ(started, 0);
  std::thread ordinary([&] {
    const WorkingMemory::Lease lease = memory.acquire(15);
    ++started;
  });
  wait_for_waiting(memory, 2);
  second.reset();  // 40 in flight: the unheld 10 starts (50 <= 80), the ordinary 15 not yet (55 > 50)
  third.join();
  EXPECT_EQ(started, 1);
  first.reset();
  ordinary.join();
  EXPECT_EQ(started, 2);

  // Caches that hold their whole floor leave unheld work the ordinary room.
  banks.held = 70;
  std::optional<WorkingMemory::Lease> held = memory.acquire(40, WorkingMemory::Floor::Unheld);
  EXPECT_EQ(banks.held, 60u);
  std::atomic<bool> more{false};
  std::thread beyond([&] {
    const WorkingMemory::Lease lease = memory.acquire(20, WorkingMemory::Floor::Unheld);  // 60 > 50
    more = true;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_FALSE(more);
  held.reset();
  beyond.join();
  EXPECT_TRUE(more);
}

TEST(WorkingMemory, ARequestOfNothingNeverWaits) {
  WorkingMemory memory(100, 0);
  const WorkingMemory::Lease big = memory.acquire(500);
  const WorkingMemory::Lease nothing = memory.acquire(0);
  EXPECT_EQ(nothing.bytes(), 0u);
  EXPECT_EQ(memory.in_flight(), 500u);
}

TEST(WorkingMemory, ALeafGoesAheadOfWaitingTasksAndOneAlwaysStartsSoATaskHoldingALeaseNeverBlocksTheBudget) {
  WorkingMemory memory(100, 0);
  // Two running tasks take all the room; a third waits for it.
  std::optional<WorkingMemory::Lease> first = memory.acquire(50);
  std::optional<WorkingMemory::Lease> second = memory.acquire(50);
  std::atomic<bool> third_started{false};
  std::thread third([&] {
    const WorkingMemory::Lease lease = memory.acquire(10);
    third_started = true;
  });
  wait_for_waiting(memory, 1);

  // The first task needs a detection while it runs: no other leaf is under
  // way, so it starts although the room is taken, and the caches make way.
  {
    const WorkingMemory::Lease leaf = memory.acquire_leaf(40);
    EXPECT_EQ(memory.in_flight(), 140u);
    EXPECT_EQ(memory.leaves_in_flight(), 1u);

    // A second leaf waits for room (one leaf runs already), and so does the waiting task.
    Gate second_leaf_running, second_leaf_may_end;
    std::thread other([&] {
      const WorkingMemory::Lease more = memory.acquire_leaf(10);
      second_leaf_running.arrive();
      second_leaf_may_end.arrive_and_wait();
    });
    while (memory.leaves_waiting() < 1) let_others_run();
    let_others_run();
    EXPECT_EQ(second_leaf_running.arrived(), 0);
    EXPECT_FALSE(third_started);
    // Room for one of them comes back: the leaf is served, the task waits on.
    second.reset();
    second_leaf_running.wait_for_arrivals(1);
    EXPECT_EQ(memory.in_flight(), 100u);
    let_others_run();
    EXPECT_FALSE(third_started);
    second_leaf_may_end.open();
    other.join();
  }
  EXPECT_EQ(memory.leaves_in_flight(), 0u);
  first.reset();
  third.join();
  EXPECT_TRUE(third_started);
  EXPECT_EQ(memory.in_flight(), 0u);
}

TEST(WorkingMemory, LeavesMayUseTheFloorTheCachesDoNotHoldAndWaitOnceTheyHoldIt) {
  WorkingMemory memory(100, 50);
  FakeCache banks;
  memory.count_cache(banks.counted(0));
  std::optional<WorkingMemory::Lease> task = memory.acquire(40);  // within budget - floor
  std::optional<WorkingMemory::Lease> first = memory.acquire_leaf(30);
  {
    // The caches hold nothing: a second leaf fits in the floor's idle part
    // (it either starts or waits; it must start).
    Gate second_may_end;
    std::thread second([&] {
      const WorkingMemory::Lease lease = memory.acquire_leaf(30);
      second_may_end.arrive_and_wait();
    });
    while (memory.leaves_in_flight() < 2 && memory.leaves_waiting() < 1) let_others_run();
    EXPECT_EQ(memory.leaves_waiting(), 0u);
    EXPECT_EQ(memory.leaves_in_flight(), 2u);
    EXPECT_EQ(memory.in_flight(), 100u);
    if (memory.leaves_waiting() > 0) first.reset();  // lets it start, so the test ends
    second_may_end.open();
    second.join();
  }
  if (!first) return;  // failed above
  // Once the caches hold their floor, that room is theirs: a second leaf waits.
  banks.held = 50;
  Gate second_started;
  std::thread other([&] {
    const WorkingMemory::Lease second = memory.acquire_leaf(30);
    second_started.arrive();
  });
  while (memory.leaves_waiting() < 1) let_others_run();
  let_others_run();
  EXPECT_EQ(second_started.arrived(), 0);
  first.reset();  // no other leaf runs now: the waiting one starts
  second_started.wait_for_arrivals(1);
  other.join();
  task.reset();
  EXPECT_EQ(memory.in_flight(), 0u);
}

TEST(WorkingMemory, WhereTheMachineOffersNoSpareFloorLeavesStayWithinBudgetLessTheFloor) {
  WorkingMemory memory(100, 50, /*spare_floor=*/false);
  std::optional<WorkingMemory::Lease> task = memory.acquire(40);
  std::optional<WorkingMemory::Lease> first = memory.acquire_leaf(30);
  Gate second_started;
  std::thread second([&] {
    const WorkingMemory::Lease lease = memory.acquire_leaf(30);
    second_started.arrive();
  });
  while (memory.leaves_in_flight() < 2 && memory.leaves_waiting() < 1) let_others_run();
  EXPECT_EQ(memory.leaves_waiting(), 1u);  // caches empty, but the floor is headroom here
  first.reset();
  second_started.wait_for_arrivals(1);
  second.join();
  // The analysis's idle floor does not depend on it.
  const WorkingMemory::Lease analysis = memory.acquire(60, WorkingMemory::Floor::Unheld);
  EXPECT_EQ(memory.in_flight(), 100u);
}

TEST(ScanMemoryBudget, TheFloorIsSpareOnlyWhereTheMachineOffersItBesideTheBudget) {
  constexpr std::uint64_t MiB = 1048576;
  EXPECT_TRUE(floor_is_spare(std::nullopt, WORKING_MEMORY_BYTES));
  EXPECT_TRUE(floor_is_spare(20000 * MiB, scan_memory_budget(20000 * MiB)));
  // A 2 GB container: margin 256 + budget 1024 + floor 512 fit.
  EXPECT_TRUE(floor_is_spare(2000 * MiB, scan_memory_budget(2000 * MiB)));
  // A 1 GB container: the budget is what is offered less the margin, nothing beside it.
  EXPECT_FALSE(floor_is_spare(1000 * MiB, scan_memory_budget(1000 * MiB)));
  EXPECT_FALSE(floor_is_spare(1700 * MiB, scan_memory_budget(1700 * MiB)));
}

TEST(WorkingMemory, CachesKeepTheirFloorBesideALeafThatStartedBeyondTheRoomButNotBesideAnOversizedTask) {
  WorkingMemory memory(100, 20);
  FakeCache banks;
  memory.count_cache(banks.counted(0));
  banks.held = 50;
  std::optional<WorkingMemory::Lease> task = memory.acquire(80);  // all of the room
  EXPECT_EQ(banks.held, 20u);
  {
    const WorkingMemory::Lease leaf = memory.acquire_leaf(60);  // beyond the room, alone among leaves
    EXPECT_EQ(banks.held, 20u);
    EXPECT_EQ(memory.in_flight() + memory.cached(), 160u);  // budget + the one leaf
  }
  task.reset();
  const WorkingMemory::Lease oversized = memory.acquire(150);  // alone: the caches give way entirely
  EXPECT_EQ(banks.held, 0u);
}

TEST(WorkingMemory, HeldBytesNarrowTheRoomOfWorkAndCachesAndNeverWait) {
  WorkingMemory memory(100, 20);
  FakeCache banks;
  memory.count_cache(banks.counted(0));
  banks.held = 70;
  std::optional<WorkingMemory::Lease> units = memory.hold(30);  // at once, even beside full caches
  EXPECT_EQ(memory.held(), 30u);
  EXPECT_EQ(banks.held, 70u);  // 30 + 70 fit the budget
  std::optional<WorkingMemory::Lease> task = memory.acquire(50);  // room: 100 - 30 - 20
  EXPECT_EQ(banks.held, 20u);
  std::atomic<bool> started{false};
  std::thread more([&] {
    const WorkingMemory::Lease lease = memory.acquire(10);  // 60 > 50: waits
    started = true;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_FALSE(started);
  units.reset();  // the held bytes go: the room is 80 again
  more.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(memory.held(), 0u);
  // More held than the whole budget: work still runs, one task at a time.
  const WorkingMemory::Lease everything = memory.hold(500);
  task.reset();
  const WorkingMemory::Lease alone = memory.acquire(10);
  EXPECT_EQ(memory.in_flight(), 10u);
  EXPECT_EQ(banks.held, 0u);
}

TEST(WorkingMemory, OversizedWorkRunsSideBySideInTheRoomBesideTheBudgetWithoutTouchingIt) {
  WorkingMemory memory(100, 20, /*spare_floor=*/true, /*oversized_room=*/1000);
  FakeCache banks;
  memory.count_cache(banks.counted(0));
  banks.held = 50;
  std::optional<WorkingMemory::Lease> ordinary = memory.acquire(60);
  const std::size_t cached = banks.held;

  // Each is dearer than the whole budget; both start at once beside the
  // ordinary task, and neither trims the caches nor narrows the budget.
  std::optional<WorkingMemory::Lease> page = memory.acquire(400);
  std::optional<WorkingMemory::Lease> detection = memory.acquire_leaf(500);
  EXPECT_EQ(memory.oversized_in_flight(), 900u);
  EXPECT_EQ(memory.in_flight(), 60u);
  EXPECT_EQ(banks.held, cached);
  {
    const WorkingMemory::Lease small = memory.acquire(10);  // the budget's room is its own
    EXPECT_EQ(memory.in_flight(), 70u);
  }

  // One more that does not fit the room's rest waits in its turn, and so does
  // the ordinary request made after it.
  std::atomic<bool> third_started{false}, later_started{false};
  std::thread third([&] {
    const WorkingMemory::Lease lease = memory.acquire(200);
    third_started = true;
  });
  wait_for_waiting(memory, 1);
  std::thread later([&] {
    const WorkingMemory::Lease lease = memory.acquire(10);
    later_started = true;
  });
  wait_for_waiting(memory, 2);
  let_others_run();
  EXPECT_FALSE(third_started);
  EXPECT_FALSE(later_started);
  page.reset();
  third.join();
  later.join();
  EXPECT_TRUE(third_started && later_started);

  // Dearer than the whole room: it waits until nothing at all runs, then runs alone.
  Gate huge_running;
  std::thread huge([&] {
    const WorkingMemory::Lease lease = memory.acquire(5000);
    huge_running.arrive();
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_EQ(huge_running.arrived(), 0);
  detection.reset();
  let_others_run();
  EXPECT_EQ(huge_running.arrived(), 0);
  ordinary.reset();
  huge_running.wait_for_arrivals(1);
  huge.join();
  EXPECT_EQ(memory.in_flight() + memory.oversized_in_flight(), 0u);
}

TEST(WorkingMemory, WorkOnATooLargeUnitRunsBesideTheBudgetWhateverItsOwnBytes) {
  WorkingMemory memory(100, 20, /*spare_floor=*/true, /*oversized_room=*/100);
  EXPECT_TRUE(memory.too_large(101));
  EXPECT_FALSE(memory.too_large(100));
  std::optional<WorkingMemory::Lease> ordinary = memory.acquire(80);  // the budget's room is full
  std::optional<WorkingMemory::Lease> first = memory.acquire_beside(60);
  EXPECT_EQ(memory.oversized_in_flight(), 60u);
  EXPECT_EQ(memory.in_flight(), 80u);
  std::atomic<bool> second_started{false};
  std::thread second([&] {
    const WorkingMemory::Lease lease = memory.acquire_beside(60);  // waits for room beside, not in the budget
    second_started = true;
  });
  wait_for_waiting(memory, 1);
  ordinary.reset();
  let_others_run();
  EXPECT_FALSE(second_started);
  first.reset();
  second.join();
  EXPECT_TRUE(second_started);

  // Without a room beside the budget, or one too small for it, it is ordinary work.
  WorkingMemory plain(100, 20);
  const WorkingMemory::Lease lease = plain.acquire_beside(60);
  EXPECT_EQ(plain.in_flight(), 60u);
  EXPECT_EQ(plain.oversized_in_flight(), 0u);
  WorkingMemory small(100, 20, /*spare_floor=*/true, /*oversized_room=*/50);
  const WorkingMemory::Lease other = small.acquire_beside(60);
  EXPECT_EQ(small.in_flight(), 60u);
  EXPECT_EQ(small.oversized_in_flight(), 0u);
}

TEST(WorkingMemory, OversizedWorkWaitsWhileTheMachineNoLongerOffersItsBytes) {
  // Another program took most of what was offered when the budget was made.
  std::atomic<std::uint64_t> offered{PROGRAM_MARGIN_BYTES + 150};
  WorkingMemory memory(100, 20, /*spare_floor=*/true, /*oversized_room=*/1000, [&] {
    return std::optional<std::uint64_t>(offered.load());
  });
  std::optional<WorkingMemory::Lease> ordinary = memory.acquire(50);
  std::optional<WorkingMemory::Lease> fits = memory.acquire(150);  // offered: its bytes and the margin
  EXPECT_EQ(memory.oversized_in_flight(), 150u);

  std::atomic<bool> started{false};
  std::thread page([&] {
    const WorkingMemory::Lease lease = memory.acquire(400);  // room beside, but not on the machine
    started = true;
  });
  wait_for_waiting(memory, 1);
  let_others_run();
  EXPECT_FALSE(started);
  offered = PROGRAM_MARGIN_BYTES + 400;  // not enough: the 150 started beside may not be allocated yet
  {
    const WorkingMemory::Lease nudge = memory.acquire_leaf(1);  // any change looks again
  }
  let_others_run();
  EXPECT_FALSE(started);
  offered = PROGRAM_MARGIN_BYTES + 550;
  {
    const WorkingMemory::Lease nudge = memory.acquire_leaf(1);
  }
  page.join();
  EXPECT_TRUE(started);
  fits.reset();
  // Nothing else running: it starts alone whatever the machine says, as without the room.
  offered = 0;
  ordinary.reset();
  const WorkingMemory::Lease alone = memory.acquire(400);
  EXPECT_EQ(memory.in_flight(), 400u);
}

TEST(ScanMemoryBudget, OversizedWorkHasAQuarterOfWhatTheMachineOffersBeyondTheBudget) {
  constexpr std::uint64_t MiB = 1048576;
  EXPECT_EQ(oversized_room(std::nullopt, WORKING_MEMORY_BYTES), 0u);  // cannot tell: one at a time
  EXPECT_EQ(oversized_room(1000 * MiB, scan_memory_budget(1000 * MiB)), 0u);
  EXPECT_EQ(oversized_room(PROGRAM_MARGIN_BYTES + WORKING_MEMORY_BYTES, WORKING_MEMORY_BYTES), 0u);
  EXPECT_EQ(oversized_room(20000 * MiB, scan_memory_budget(20000 * MiB)), (20000 - 256 - 1024) * MiB / 4);
}

TEST(ScanMemoryBudget, IsWhatTheMachineOffersLessTheProgramsMarginWithinItsBounds) {
  constexpr std::uint64_t MiB = 1048576;
  struct Case {
    std::optional<std::uint64_t> offered;
    std::size_t budget;
    bool may_scan;
  };
  const Case cases[] = {
      {std::nullopt, WORKING_MEMORY_BYTES, true},                             // cannot tell: the usual budget
      {std::uint64_t{16} << 30, WORKING_MEMORY_BYTES, true},                  // plenty: never more than the usual
      {900 * MiB, static_cast<std::size_t>(900 * MiB - PROGRAM_MARGIN_BYTES), true},  // a small container
      {MIN_SCAN_MEMORY_BYTES, static_cast<std::size_t>(MIN_SCAN_MEMORY_BYTES - PROGRAM_MARGIN_BYTES), true},
      {MIN_SCAN_MEMORY_BYTES - 1, static_cast<std::size_t>(MIN_SCAN_MEMORY_BYTES - PROGRAM_MARGIN_BYTES), false},
      {0, static_cast<std::size_t>(MIN_SCAN_MEMORY_BYTES - PROGRAM_MARGIN_BYTES), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered ? std::to_string(*c.offered) : "unknown");
    EXPECT_EQ(scan_memory_budget(c.offered), c.budget);
    EXPECT_EQ(enough_memory_to_scan(c.offered), c.may_scan);
    EXPECT_LE(cache_floor_for(c.budget), c.budget / 2);
  }
  const std::string refusal = too_little_memory_message(300 * MiB);
  EXPECT_TRUE(refusal.starts_with("内存不足")) << refusal;
  EXPECT_NE(refusal.find("300 MB"), std::string::npos) << refusal;
}

TEST(ScanMemoryBudget, ReadsTheLimitOfTheProcesssOwnControlGroupVersionTwoOrOne) {
  using memory::_control_group_left;
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  testing::TempDir dir;
  const auto root = dir.path() / "sys";
  // Version 2: the group's own folder holds the limit; the root has none.
  dir.write("v2/cgroup", "0::/user.slice/scan-7\n");
  dir.write("sys/user.slice/scan-7/memory.max", std::to_string(2 * GiB) + "\n");
  dir.write("sys/user.slice/scan-7/memory.stat", "anon 536870912\nfile 9999999999\n");
  EXPECT_EQ(_control_group_left(dir.path() / "v2/cgroup", root), 2 * GiB - 536870912);
  // "max": no limit.
  dir.write("sys/user.slice/scan-7/memory.max", "max\n");
  EXPECT_EQ(_control_group_left(dir.path() / "v2/cgroup", root), std::nullopt);
  // Inside a container the group's path is not mounted: the root's own limit counts.
  dir.write("v2/elsewhere", "0::/not/mounted/here\n");
  dir.write("sys/memory.max", std::to_string(GiB) + "\n");
  EXPECT_EQ(_control_group_left(dir.path() / "v2/elsewhere", root), GiB);

  // Version 1: the memory controller's line (beside others) names the group;
  // page cache is not counted as taken, resident anonymous memory is.
  const auto v1 = dir.path() / "v1";
  dir.write("v1/cgroup", "12:cpu,cpuacct:/\n7:memory:/memcap-42\n1:name=systemd:/\n");
  dir.write("v1/sys/memory/memcap-42/memory.limit_in_bytes", std::to_string(GiB) + "\n");
  dir.write("v1/sys/memory/memcap-42/memory.stat", "cache 700000000\ntotal_rss 100000000\n");
  EXPECT_EQ(_control_group_left(v1 / "cgroup", v1 / "sys"), GiB - 100000000);
  // The kernel's "unlimited" value, and a group that used more than its limit.
  dir.write("v1/sys/memory/memcap-42/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(_control_group_left(v1 / "cgroup", v1 / "sys"), std::nullopt);
  dir.write("v1/sys/memory/memcap-42/memory.limit_in_bytes", "1000\n");
  EXPECT_EQ(_control_group_left(v1 / "cgroup", v1 / "sys"), 0u);
  // No memory controller and no unified line: nothing to read.
  dir.write("v1/none", "3:cpu:/\n");
  EXPECT_EQ(_control_group_left(v1 / "none", v1 / "sys"), std::nullopt);
}

}  // namespace
}  // namespace korvel::util
