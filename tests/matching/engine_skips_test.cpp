// Units that no longer open when the scan reaches them (deleted, cut short or
// swapped for a FIFO after discovery), and units too large for the memory on
// offer, are left out with their reason; the others give what they give
// without them, with one worker or many.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"
#include "korvel/matching/engine/items.hpp"
#include "korvel/matching/engine/state.hpp"
#include "korvel/util/json_writer.hpp"
#include "korvel/util/memory.hpp"
#include "support/scenes.hpp"
#include "support/temp_dir.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> png(const cv::Mat& rgb) {
  const std::vector<std::uint8_t> bytes = imageio::encode_png(rgb);
  return {bytes.begin(), bytes.end()};
}

struct Outcome {
  std::string json;  // matches and audit
  std::vector<input::SkippedInput> skipped;
};

Outcome scan_with(std::size_t workers, const std::vector<ItemPtr>& items,
                  std::optional<std::uint64_t> offered = std::nullopt) {
  EngineState state(0.72, 200, "accuracy", true, true, true, true, default_services());
  state.workers = workers;
  state.offered_memory = offered;
  Outcome out;
  util::Json document = util::Json::object();
  document["matches"] = util::Json::array();
  for (const Match& m : scan(state, items)) document["matches"].push_back(m.as_dict());
  document["audit"] = util::Json::array();
  for (const Evidence& e : state.rejection_audit) document["audit"].push_back(e.as_dict());
  out.json = util::write_json(document, util::JsonLayout::Indented);
  out.skipped = state.skipped;
  return out;
}

// A figure with a panel copied inside it, a picture repeating one of its
// panels, and three plain pictures that the tests spoil after discovery.
std::vector<ItemPtr> folder(const testing::TempDir& dir) {
  const testing::MultiPanelFigure figure = testing::make_multipanel_figure(81, /*copy_last=*/true);
  const Box from = figure.panels[1];
  dir.write("a-figure.png", png(figure.rgb));
  dir.write("b-reused.png", png(figure.rgb(cv::Rect(from.x1, from.y1, from.width(), from.height())).clone()));
  for (const char* name : {"c-gone.png", "d-fifo.png", "e-cut.png"})
    dir.write(name, png(testing::make_texture({120, 90}, std::hash<std::string>()(name))));
  return input::discover({dir.path()});
}

std::vector<ItemPtr> without(const std::vector<ItemPtr>& items, const std::vector<std::string>& names) {
  std::vector<ItemPtr> kept;
  for (const ItemPtr& item : items)
    if (std::find(names.begin(), names.end(), item->source().filename().string()) == names.end()) kept.push_back(item);
  return kept;
}

TEST(EngineSkips, UnitsThatChangedAfterDiscoveryAreLeftOutAndTheOthersUnchanged) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = folder(dir);
  ASSERT_EQ(items.size(), 5u);
  const Outcome reference = scan_with(1, without(items, {"c-gone.png", "d-fifo.png", "e-cut.png"}));
  ASSERT_NE(reference.json.find("\"matches\": [\n    {"), std::string::npos);  // the good units match

  fs::remove(dir.path() / "c-gone.png");
  fs::remove(dir.path() / "d-fifo.png");
  ASSERT_EQ(mkfifo((dir.path() / "d-fifo.png").c_str(), 0644), 0);  // opened, it would wait for a writer
  fs::resize_file(dir.path() / "e-cut.png", 200);

  for (std::size_t workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    const Outcome changed = scan_with(workers, items);
    EXPECT_EQ(changed.json, reference.json);
    ASSERT_EQ(changed.skipped.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"c-gone.png", "文件不存在"}, {"d-fifo.png", "不是普通文件"}, {"e-cut.png", "无法解码图片"}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(changed.skipped[k].path.filename(), expected[k].first);
      EXPECT_EQ(changed.skipped[k].reason, expected[k].second);
      EXPECT_EQ(changed.skipped[k].unit, "");
      EXPECT_EQ(changed.skipped[k].item, items[2 + k]);
    }
  }
}

TEST(EngineSkips, AUnitThatFailsAfterItOpenedIsLeftOutAndTheScanRunsAgainWithoutIt) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = folder(dir);
  const Outcome reference = scan_with(1, without(items, {"e-cut.png"}));
  for (std::size_t workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    // The unit's file changes once the scan has opened it: every later read fails.
    EngineServices services = default_services();
    std::atomic<int> reads = 0;
    const ImageItem* changing = items[4].get();
    services.open_image = [&](const ImageItem& item) {
      if (&item == changing && reads++ > 0) throw imageio::TruncatedImage("image file is truncated");
      return input::open_image(item);
    };
    EngineState state(0.72, 200, "accuracy", true, true, true, true, services);
    state.workers = workers;
    util::Json document = util::Json::object();
    document["matches"] = util::Json::array();
    for (const Match& m : scan(state, items)) document["matches"].push_back(m.as_dict());
    document["audit"] = util::Json::array();
    for (const Evidence& e : state.rejection_audit) document["audit"].push_back(e.as_dict());
    EXPECT_EQ(util::write_json(document, util::JsonLayout::Indented), reference.json);
    ASSERT_EQ(state.skipped.size(), 1u);
    EXPECT_EQ(state.skipped[0].item, items[4]);
    EXPECT_EQ(state.skipped[0].reason, "无法解码图片");
  }
  // A read failure that no unit accounts for still ends the scan.
  EngineServices flaky = default_services();
  std::atomic<int> calls = 0;
  flaky.open_image = [&](const ImageItem& item) {
    if (++calls == 7) throw imageio::ImageIoError("cannot read: Input/output error");
    return input::open_image(item);
  };
  EngineState state(0.72, 200, "accuracy", true, true, true, true, flaky);
  EXPECT_THROW(scan(state, items), imageio::ImageIoError);
}

TEST(EngineSkips, AUnitBeyondTheMemoryOnOfferIsLeftOutBeforeAnyWork) {
  testing::TempDir dir;
  const std::vector<ItemPtr> items = folder(dir);
  // Room for every unit but the figure, the largest.
  std::uint64_t largest = 0, second = 0;
  for (const ItemPtr& item : items) {
    const std::uint64_t need = util::unit_peak_memory(unit_pixels(*item));
    if (need > largest) {
      second = largest;
      largest = need;
    } else {
      second = std::max(second, need);
    }
  }
  const Outcome reference = scan_with(1, without(items, {"a-figure.png"}));
  for (std::size_t workers : {1u, 8u}) {
    const Outcome limited = scan_with(workers, items, (largest + second) / 2);
    EXPECT_EQ(limited.json, reference.json);
    ASSERT_EQ(limited.skipped.size(), 1u);
    EXPECT_EQ(limited.skipped[0].item, items[0]);
    EXPECT_TRUE(limited.skipped[0].reason.starts_with("内存不足，无法分析此图像（约需 ")) << limited.skipped[0].reason;
  }
  // Exactly enough keeps it.
  EXPECT_TRUE(scan_with(1, {items[0]}, largest).skipped.empty());
}

}  // namespace
}  // namespace korvel::matching::engine
