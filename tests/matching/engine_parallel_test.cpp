// A scan spread over several threads gives what one thread gives: the same
// matches, audit, progress and error, byte for byte. The caches and the lazy
// values of prepared records are made once under concurrent use, and OpenCV's
// own thread count is held at one during a scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/matching/engine/verify.hpp"
#include "korvel/util/json_writer.hpp"
#include "support/gate.hpp"
#include "support/scenes.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

using Report = std::tuple<std::string, std::int64_t, std::int64_t>;

std::vector<unsigned char> png(const cv::Mat& rgb) {
  const std::vector<std::uint8_t> bytes = imageio::encode_png(rgb);
  return {bytes.begin(), bytes.end()};
}

// A small folder with something for every verification path: a figure with a
// panel copied inside it, a picture repeating another of its panels (shifted),
// an exact block copy and a dark fluorescence pair.
std::vector<ItemPtr> generated_folder(const testing::TempDir& dir) {
  const testing::MultiPanelFigure figure = testing::make_multipanel_figure(71, /*copy_last=*/true);
  const Box from = figure.panels[2];
  const cv::Mat reused = figure.rgb(cv::Rect(from.x1 + 5, from.y1 + 3, from.width() - 5, from.height() - 3)).clone();
  const testing::FluorescencePair dark = testing::make_dark_fluorescence_pair(73);
  dir.write("a-figure.png", png(figure.rgb));
  dir.write("b-reused.png", png(reused));
  cv::Mat noise(300, 400, CV_8UC3);  // camera-like noise with one exact 32-pixel block copy
  cv::RNG(74).fill(noise, cv::RNG::UNIFORM, 70, 181);
  noise(cv::Rect(40, 40, 32, 32)).clone().copyTo(noise(cv::Rect(300, 200, 32, 32)));
  dir.write("c-block.png", png(noise));
  dir.write("d-dark.png", png(dark.first));
  dir.write("e-dark.png", png(dark.second));
  return input::discover({dir.path()});
}

struct Outcome {
  std::vector<Match> matches;
  std::string json;  // matches and audit as one JSON document
  std::vector<Report> reports;
  std::string error;
  bool reported_off_thread = false;
};

// Each scan runs on an engine state of its own, whose session caches start
// empty, so the threads of a run make every cached value themselves.
Outcome scan_with(std::size_t workers, const std::vector<ItemPtr>& items, EngineServices services = default_services()) {
  EngineState state(0.72, 200, "accuracy", true, true, true, true, std::move(services));
  state.workers = workers;
  Outcome out;
  const std::thread::id caller = std::this_thread::get_id();
  const ProgressFn progress = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
    if (std::this_thread::get_id() != caller) out.reported_off_thread = true;
    out.reports.emplace_back(std::string(phase), done, total);
  };
  try {
    out.matches = scan(state, items, progress);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  util::Json document = util::Json::object();
  document["matches"] = util::Json::array();
  for (const Match& m : out.matches) document["matches"].push_back(m.as_dict());
  document["audit"] = util::Json::array();
  for (const Evidence& e : state.rejection_audit) document["audit"].push_back(e.as_dict());
  out.json = util::write_json(document, util::JsonLayout::Indented);
  return out;
}

bool never_goes_back(const std::vector<Report>& reports) {
  for (std::size_t k = 1; k < reports.size(); ++k) {
    const auto& [phase, done, total] = reports[k];
    const auto& [last_phase, last_done, last_total] = reports[k - 1];
    if (phase == last_phase && total == last_total && done < last_done) return false;
  }
  return true;
}

TEST(EngineParallel, OneAndEightWorkersGiveTheSameBytes) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = generated_folder(dir);
  ASSERT_EQ(items.size(), 5u);
  const Outcome one = scan_with(1, items);
  const Outcome eight = scan_with(8, items);
  ASSERT_EQ(one.error, "");
  ASSERT_EQ(eight.error, "");

  // The folder exercises several verification paths and leaves an audit.
  std::set<std::string> methods;
  for (const Match& m : one.matches) methods.insert(m.evidence.verification_method());
  EXPECT_GE(one.matches.size(), 3u);
  EXPECT_TRUE(methods.count("feature-geometry"));
  EXPECT_TRUE(methods.count("micro-pixel"));
  EXPECT_NE(one.json.find("\"audit\": [\n    {"), std::string::npos);

  EXPECT_EQ(eight.json, one.json);
  EXPECT_EQ(eight.matches, one.matches);  // crops included, pixel for pixel
  EXPECT_EQ(eight.reports, one.reports);
  EXPECT_TRUE(never_goes_back(eight.reports));
  EXPECT_FALSE(eight.reported_off_thread);
}

// Units of camera-like noise, each with its own exact block copies; the pass
// over them checks each unit's copies against what earlier units added.
TEST(EngineParallel, SmallRegionPassGivesWithEightWorkersWhatOneGives) {
  std::vector<ItemPtr> inputs;
  for (int k = 0; k < 6; ++k) {
    cv::Mat noise(160, 220, CV_8UC3);
    cv::RNG(90 + k).fill(noise, cv::RNG::UNIFORM, 70, 181);
    noise(cv::Rect(10, 12, 32, 32)).clone().copyTo(noise(cv::Rect(150, 100, 32, 32)));
    if (k % 2 == 0) noise(cv::Rect(60, 110, 24, 24)).clone().copyTo(noise(cv::Rect(170, 20, 24, 24)));
    inputs.push_back(testing::item_of(noise, "noise-" + std::to_string(k)));
    if (k == 2) inputs.push_back(testing::item_of(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), "dot"));
  }
  // Listed again last: every copy of it is then already shown by its first listing's.
  inputs.push_back(inputs.front());

  const auto run = [&](std::size_t workers) {
    EngineState state(0.72, 200, "accuracy", true, true, true, true, default_services());
    state.workers = workers;
    std::vector<Report> reports;
    const ProgressFn progress = [&](std::string_view phase, std::int64_t done, std::int64_t total) {
      reports.emplace_back(std::string(phase), done, total);
    };
    std::vector<Match> results;
    small_region_pass(state, inputs, results, &progress);
    return std::make_pair(results, reports);
  };
  const auto one = run(1);
  const auto eight = run(8);
  // Two copies in each even unit, one in each odd unit, none added by the repeat.
  ASSERT_EQ(one.first.size(), 9u);
  for (const Match& m : one.first) EXPECT_EQ(m.evidence.verification_method(), "micro-pixel");
  EXPECT_EQ(std::count_if(one.first.begin(), one.first.end(),
                          [](const Match& m) { return m.a->parent_id() == std::optional<std::string>("noise-0"); }),
            2);
  EXPECT_EQ(one.second.size(), inputs.size() + 1);
  EXPECT_EQ(eight.first, one.first);  // crops included, pixel for pixel, in the same order
  EXPECT_EQ(eight.second, one.second);
}

// The caches a real scan fills belong to its engine: clearing frees all of
// them, results stay the same afterwards, and an engine's end takes its caches.
TEST(EngineSession, ClearingFreesEveryCacheARealScanFilled) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = generated_folder(dir);
  const std::size_t sessions = SessionCaches::live_sessions();
  {
    EngineState state;
    state.workers = 4;
    EXPECT_EQ(SessionCaches::live_sessions(), sessions + 1);
    const std::vector<Match> first = scan(state, items);
    const SessionCaches& session = *state.services.session;
    EXPECT_GT(session.banks.size(), 0u);
    EXPECT_GT(session.descriptors.size(), 0u);
    EXPECT_GT(session.bytes(), 0u);
    EXPECT_GT(state.caches.prepared_entries(), 0u);
    EXPECT_GE(SessionCaches::live_entries(), session.entries());

    clear_session_caches(state);
    EXPECT_EQ(session.entries(), 0u);
    EXPECT_EQ(session.bytes(), 0u);
    EXPECT_EQ(state.caches.prepared_entries(), 0u);
    EXPECT_EQ(state.caches.packed_entries(), 0u);
    EXPECT_EQ(scan(state, items), first);
  }
  EXPECT_EQ(SessionCaches::live_sessions(), sessions);
}

TEST(EngineParallel, FailingPairsGiveTheSameErrorAndAuditWithOneAndEightWorkers) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = generated_folder(dir);
  // The queue order, as one worker verifies it.
  std::vector<std::pair<std::string, std::string>> queue;
  EngineServices recording = default_services();
  // (The queue does not depend on what verification finds.)
  recording.verify_candidate = [&queue](EngineState&, const CandidatePair& c) {
    queue.emplace_back(c.a->id(), c.b->id());
    return std::vector<Match>{};
  };
  scan_with(1, items, recording);
  ASSERT_GE(queue.size(), 12u);

  // The third entry fails after its own verification (slowly, with audit
  // records of its own), the sixth at once: the third's error must win.
  const auto early = queue[2];
  std::size_t late_at = 5;  // crop ids may repeat: the late key must not occur before the early one
  while (late_at < queue.size() && (queue[late_at] == early || queue[late_at] == queue[0] || queue[late_at] == queue[1]))
    ++late_at;
  ASSERT_LT(late_at, queue.size());
  const auto late = queue[late_at];
  EngineServices failing = default_services();
  failing.verify_candidate = [early, late](EngineState& state, const CandidatePair& c) {
    const std::pair<std::string, std::string> key(c.a->id(), c.b->id());
    if (key == late) throw std::runtime_error("late entry failed");
    std::vector<Match> found = engine::verify_candidate(state, c);
    if (key == early) {
      audit_geometry_rejection(state, "before-the-failure");
      throw std::runtime_error("early entry failed");
    }
    return found;
  };
  const Outcome one = scan_with(1, items, failing);
  const Outcome eight = scan_with(8, items, failing);
  EXPECT_EQ(one.error, "early entry failed");
  EXPECT_EQ(eight.error, one.error);
  // The failing entry's own records stay, nothing of a later entry is there.
  EXPECT_NE(one.json.find("before-the-failure"), std::string::npos);
  EXPECT_EQ(eight.json, one.json);
  EXPECT_EQ(eight.reports, one.reports);
}

TEST(EngineParallel, OpenCvRunsOneThreadDuringAScanAndIsRestoredAfterIt) {
  const int before = cv::getNumThreads();
  std::mutex mutex;
  std::set<int> seen;
  EngineServices services = default_services();
  services.propose_panels = [](const ImageItem&) { return std::vector<ItemPtr>{}; };
  services.propose_internal_candidates = [](const ImageItem&, matching::Mode) {
    return std::vector<InternalCandidate>{};
  };
  services.verify_candidate = [&](EngineState&, const CandidatePair&) {
    std::lock_guard lock(mutex);
    seen.insert(cv::getNumThreads());
    return std::vector<Match>{};
  };
  std::vector<ItemPtr> items;
  for (int k = 0; k < 5; ++k) items.push_back(testing::item_of(testing::make_texture(cv::Size(60, 50), 80 + k), "u" + std::to_string(k)));
  scan_with(4, items, services);
  EXPECT_EQ(seen, std::set<int>{1});
  EXPECT_EQ(cv::getNumThreads(), before);
}

// Services that hand out one stored picture and count decodes, mask builds
// and feature extractions.
// A decode or an extraction waits at its gate when one is given.
struct Counting {
  cv::Mat picture = testing::make_texture(cv::Size(320, 240), 90);
  std::atomic<int> decodes{0}, masks{0}, extractions{0};
  testing::Gate* decode_gate = nullptr;
  testing::Gate* extract_gate = nullptr;
  EngineServices services() {
    EngineServices s = default_services();
    s.open_image = [this](const ImageItem&) {
      ++decodes;
      if (decode_gate) decode_gate->arrive_and_wait();
      return picture.clone();
    };
    s.build_scientific_mask = [this](const cv::Mat& rgb) {
      ++masks;
      return matching::build_scientific_mask(rgb);
    };
    s.extract = [this](const cv::Mat& rgb) {
      ++extractions;
      if (extract_gate) extract_gate->arrive_and_wait();
      return features::extract(rgb);
    };
    return s;
  }
};

// Waits until `count` callers wait for the record another caller builds.
void wait_for_waiters(const ImageCaches& caches, std::size_t count) {
  while (caches.waiters() < count) testing::let_others_run();
}

// The first caller's decode is held open until every other caller waits for
// its record; the first extraction until every caller asked for the features.
TEST(EngineParallel, ConcurrentCallersShareOneRecordAndOneOfEachLazyValue) {
  Counting counting;
  testing::Gate decoding, extracting, asked;
  counting.decode_gate = &decoding;
  counting.extract_gate = &extracting;
  const EngineServices services = counting.services();
  ImageCaches caches;
  const ItemPtr unit = testing::item_of(counting.picture, "shared");
  constexpr int kThreads = 8;
  std::vector<PreparedPtr> records(kThreads);
  std::vector<double> edges(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      records[t] = caches.prepare(unit, services);
      asked.arrive();
      records[t]->features();
      records[t]->fluorescence_planes();
      edges[t] = cv::sum(records[t]->edge_map())[0];
      caches.prepared_bytes();
    });
  }
  decoding.wait_for_arrivals(1);
  wait_for_waiters(caches, kThreads - 1);
  decoding.open();
  extracting.wait_for_arrivals(1);
  asked.wait_for_arrivals(kThreads);
  testing::let_others_run();  // the other callers reach the features' one-time call
  extracting.open();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(caches.waiters(), 0u);
  EXPECT_EQ(counting.decodes, 1);
  EXPECT_EQ(counting.masks, 1);
  EXPECT_EQ(counting.extractions, 1);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(records[t], records[0]);
    EXPECT_EQ(edges[t], edges[0]);
  }
  EXPECT_EQ(caches.prepared_entries(), 1u);
  EXPECT_TRUE(records[0]->has_edge_map());
  // The cached edge map is what the evidence compares.
  EXPECT_DOUBLE_EQ(_edge_map_similarity(records[0]->edge_map(), _edge_map(records[0]->gray())), 1.0);
}

TEST(EngineParallel, AFailedPreparationReachesEveryWaitingCallerAndCachesNothing) {
  EngineServices services = default_services();
  std::atomic<int> decodes{0};
  testing::Gate decoding;
  services.open_image = [&](const ImageItem&) -> cv::Mat {
    ++decodes;
    decoding.arrive_and_wait();
    throw std::invalid_argument("cannot decode");
  };
  ImageCaches caches;
  const ItemPtr unit = testing::item_of(testing::make_texture(cv::Size(40, 30), 91), "broken");
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      try {
        caches.prepare(unit, services);
      } catch (const std::invalid_argument& e) {
        if (std::string(e.what()) == "cannot decode") ++failures;
      }
    });
  }
  // The first decode fails only once every other caller waits for it.
  decoding.wait_for_arrivals(1);
  wait_for_waiters(caches, kThreads - 1);
  decoding.open();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, kThreads);
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ(caches.prepared_entries(), 0u);
  EXPECT_EQ(caches.packed_entries(), 0u);
}

}  // namespace
}  // namespace korvel::matching::engine
