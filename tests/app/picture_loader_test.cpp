// Pictures drawn off the GUI thread: the newest request of a channel wins,
// superseded work is dropped or skipped, and destroying the loader waits for
// running work and delivers nothing afterwards.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "korvel/app/picture_loader.hpp"

namespace {

using korvel::app::PictureLoader;

// Work that says it started, waits until the test opens its gate, then
// answers `value`.
std::function<int()> gated(std::shared_future<void> gate, int value, std::atomic<int>& ran,
                           std::atomic<int>& started) {
  return [gate, value, &ran, &started] {
    ++started;
    gate.wait();
    ++ran;
    return value;
  };
}

TEST(PictureLoader, TheNewestRequestOfAChannelWins) {
  // One thread: the work runs in request order, so the superseded result is
  // handed back before the newest one.
  PictureLoader loader(2, 1);
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> ran{0}, started{0};
  std::vector<int> delivered;
  const auto keep = [&](int& value) { delivered.push_back(value); };

  const auto first = loader.supersede(0);
  loader.run<int>(0, first, gated(gate, 1, ran, started), keep);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started == 1; }, 20000));
  const auto skipped = loader.supersede(0);
  loader.run<int>(0, skipped, gated(gate, 2, ran, started), keep);
  const auto newest = loader.supersede(0);
  loader.run<int>(0, newest, gated(gate, 3, ran, started), keep);
  EXPECT_TRUE(loader.pending());
  EXPECT_FALSE(loader.current(0, first));
  open.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !loader.pending(); }, 20000));
  EXPECT_EQ(delivered, std::vector<int>{3});
  EXPECT_EQ(ran, 2) << "the first was running; the second never started";

  // Channels do not supersede each other; a dropped channel delivers nothing.
  std::vector<int> other;
  loader.run<int>(1, loader.supersede(1), [] { return 7; }, [&](int& v) { other.push_back(v); });
  loader.run<int>(0, loader.supersede(0), [] { return 8; }, keep);
  loader.drop(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !loader.pending(); }, 20000));
  EXPECT_EQ(other, std::vector<int>{7});
  // The dropped request's result, if it was drawn, was handed back before
  // the other channel's (one thread, request order) and was not kept.
  EXPECT_EQ(delivered, std::vector<int>{3});
}

TEST(PictureLoader, DestroyingItWaitsForRunningWorkAndDeliversNothing) {
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  int delivered = 0;
  std::thread opener;
  {
    PictureLoader loader(1);
    const PictureLoader::Ticket ticket = loader.supersede(0);
    loader.run<int>(
        0, ticket,
        [&, gate] {
          started = true;
          gate.wait();
          ++ran;
          return 1;
        },
        [&](int&) { ++delivered; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, 20000));
    // Opened from elsewhere once the destructor has begun: its first step
    // drops every request, so the ticket is no longer current.
    opener = std::thread([&loader, ticket, &open] {
      while (loader.current(0, ticket)) std::this_thread::yield();
      open.set_value();
    });
  }
  opener.join();
  EXPECT_EQ(ran, 1) << "the running work ended before the loader was gone";
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
}

}  // namespace
