#pragma once
// Pictures drawn off the GUI thread. Work runs on the loader's own threads; its
// result is handed to the GUI thread only while its request is still the
// newest of its channel: a newer request on the same channel supersedes every
// older one, whose results are dropped (and whose work is skipped when it has
// not started yet). Channels are independent of each other.
//
// Use (GUI thread): ticket = supersede(channel), then run(channel, ticket,
// work, deliver); drop(channel) when the channel's picture is replaced by
// something else. The work must only use what it captured by value; it runs
// on another thread and must not throw. `deliver` runs on the GUI thread.
//
// Lifetime: destroying the loader drops every pending result and waits for
// the work that is running; nothing is delivered afterwards.
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvel::app {

class PictureLoader : public QObject {
  Q_OBJECT

 public:
  using Ticket = std::uint64_t;

  explicit PictureLoader(int channels, int threads = 2);
  ~PictureLoader() override;

  // A new request on `channel`: older ones are superseded. Returns its ticket.
  Ticket supersede(int channel);
  // Supersedes every request on `channel` without a new one.
  void drop(int channel);
  // Whether `ticket` is still the newest request of `channel`.
  bool current(int channel, Ticket ticket) const;
  // Marks the request delivered (the channel has nothing pending then).
  void done(int channel, Ticket ticket);
  // Whether some channel's newest request has not been delivered yet.
  bool pending() const;

  template <typename Result>
  void run(int channel, Ticket ticket, std::function<Result()> work, std::function<void(Result&)> deliver) {
    auto finished = [this, channel, ticket, deliver = std::move(deliver)](std::shared_ptr<Result> result) {
      if (!current(channel, ticket)) return;
      done(channel, ticket);
      deliver(*result);
    };
    start(channel, ticket, [this, work = std::move(work), finished = std::move(finished)]() mutable {
      auto result = std::make_shared<Result>(work());
      QMetaObject::invokeMethod(
          this, [finished = std::move(finished), result] { finished(result); }, Qt::QueuedConnection);
    });
  }

 private:
  void start(int channel, Ticket ticket, std::function<void()> job);

  std::unique_ptr<std::atomic<Ticket>[]> latest_;
  std::vector<Ticket> delivered_;
  QThreadPool pool_;
};

}  // namespace korvel::app
