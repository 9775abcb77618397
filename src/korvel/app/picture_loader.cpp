/*
 * Keeps two counters per channel, the newest ticket issued and the last one settled. A pool thread
 * checks its ticket before starting the work, and run() in the header checks again on the GUI
 * thread before delivering. pending() compares the two counters.
 */
#include "korvel/app/picture_loader.hpp"

namespace korvel::app {

PictureLoader::PictureLoader(int channels, int threads)
    : latest_(std::make_unique<std::atomic<Ticket>[]>(std::size_t(channels))), delivered_(std::size_t(channels), 0) {
  for (int channel = 0; channel < channels; ++channel) latest_[std::size_t(channel)] = 0;
  pool_.setMaxThreadCount(threads);
}

PictureLoader::~PictureLoader() {
  // Dropping before waiting lets jobs still queued return without doing their work.
  for (std::size_t channel = 0; channel < delivered_.size(); ++channel) drop(int(channel));
  // Work already running ends first; its results find no current request.
  pool_.waitForDone();
}

PictureLoader::Ticket PictureLoader::supersede(int channel) { return ++latest_[std::size_t(channel)]; }

// Both counters get the same new ticket: latest 4 and delivered 3 become 5 and 5, so ticket 4 is
// outdated and nothing is pending.
void PictureLoader::drop(int channel) { delivered_[std::size_t(channel)] = supersede(channel); }

bool PictureLoader::current(int channel, Ticket ticket) const { return latest_[std::size_t(channel)] == ticket; }

void PictureLoader::done(int channel, Ticket ticket) { delivered_[std::size_t(channel)] = ticket; }

bool PictureLoader::pending() const {
  for (std::size_t channel = 0; channel < delivered_.size(); ++channel) {
    if (latest_[channel] != delivered_[channel]) return true;
  }
  return false;
}

void PictureLoader::start(int channel, Ticket ticket, std::function<void()> job) {
  pool_.start([this, channel, ticket, job = std::move(job)] {
    // Superseded while it waited for a thread: nobody would see it.
    if (!current(channel, ticket)) return;
    job();
  });
}

}  // namespace korvel::app
