// Prepared images and the engine's identity-keyed caches.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "korvel/matching/engine/prepared.hpp"
#include "support/textures.hpp"

namespace korvel::matching::engine {
namespace {

// Exercises image preparation through fake services: a decode supplies pixels, a mask builder
// supplies three planes, and the cache keeps a full record plus a bit-packed mask per unit object.
// The two stores are evicted separately, so a unit whose record is gone can regain its mask
// without a new mask build. The tests tell hits, rebuilds and restores apart by comparing record
// pointers and the counters of decodes and mask builds. Other cases call the packing and
// fluorescence helpers directly, and the last two follow how values computed on demand enter the
// byte totals.
bool same_pixels(const cv::Mat& x, const cv::Mat& y) {
  return x.size() == y.size() && x.type() == y.type() && cv::countNonZero(x != y) == 0;
}

// A mask whose three planes differ and depend on the pixel position only.
ContentMask patterned_mask(const cv::Mat& rgb) {
  ContentMask mask;
  mask.valid = cv::Mat(rgb.size(), CV_8UC1);
  mask.text_like = cv::Mat(rgb.size(), CV_8UC1);
  mask.border_like = cv::Mat(rgb.size(), CV_8UC1);
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) {
      // Each plane holds 0 or 1, so one bit per pixel is enough to restore it exactly.
      mask.valid.at<std::uint8_t>(y, x) = (x + 2 * y) % 3 != 0;
      mask.text_like.at<std::uint8_t>(y, x) = (x * y) % 2;
      mask.border_like.at<std::uint8_t>(y, x) = x == 0 || y == 0;
    }
  // 0.625 is exact in binary, so a restored mask can be compared with plain equality.
  mask.information_ratio = 0.625;
  return mask;
}

// Services that hand out stored pictures by unit id and count decodes and mask builds.
struct Counting {
  std::map<std::string, cv::Mat> pictures;
  int decodes = 0;
  int masks = 0;
  // Any non-empty text switches the refusal on. The builder receives pixels but no id, so the
  // picture to refuse is picked by its width of 7, not by this text.
  std::string failing_mask;

  // The lambdas capture this object by pointer, so it must outlive the services made here and must
  // not be moved while they are in use.
  EngineServices services() {
    EngineServices s = default_services();
    s.open_image = [this](const ImageItem& item) {
      ++decodes;
      // The returned Mat shares its pixels with the stored picture, and an id that was never
      // stored throws std::out_of_range.
      return pictures.at(item.id());
    };
    s.build_scientific_mask = [this](const cv::Mat& rgb) {
      // Throws before the count goes up, so masks counts completed builds.
      if (!failing_mask.empty() && rgb.cols == 7) throw std::invalid_argument("mask refused");
      ++masks;
      return patterned_mask(rgb);
    };
    return s;
  }
};

// Each call makes a new object, even for a repeated id. The path is never opened here because the
// tests replace open_image.
ItemPtr named(const std::string& id) { return std::make_shared<const ImageItem>(id, "/nowhere/" + id, id); }

TEST(EnginePrepare, OneRecordPerUnitObject) {
  Counting counting;
  counting.pictures["u"] = testing::make_texture(cv::Size(20, 10), 1);
  EngineServices services = counting.services();
  ImageCaches caches;
  // Three objects with one id: a cache keyed by id would decode once, while one keyed by object
  // decodes three times.
  const ItemPtr u = named("u"), twin = named("u"), other = named("u");
  const PreparedPtr first = caches.prepare(u, services);
  const PreparedPtr again = caches.prepare(u, services);
  EXPECT_EQ(first, again);
  EXPECT_EQ(counting.decodes, 1);
  EXPECT_EQ(counting.masks, 1);
  caches.prepare(twin, services);
  caches.prepare(other, services);
  EXPECT_EQ(counting.decodes, 3);
  EXPECT_EQ(counting.masks, 3);
  EXPECT_EQ(caches.prepared_entries(), 3u);
  EXPECT_EQ(caches.packed_entries(), 3u);
  // A hit makes the unit the most recent prepared entry, not its packed entry.
  caches.prepare(u, services);
  // Before the last hit both orders were u, twin, other, oldest first. The hit turns the prepared
  // order into twin, other, u and leaves the packed one alone.
  EXPECT_EQ(caches.prepared_order().back(), u.get());
  EXPECT_EQ(caches.packed_order().front(), u.get());
}

TEST(EnginePrepare, RecordHoldsGrayMaskAndMedians) {
  cv::Mat rgb(1, 2, CV_8UC3);
  rgb.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 10, 10);
  rgb.at<cv::Vec3b>(0, 1) = cv::Vec3b(11, 11, 40);
  Counting counting;
  counting.pictures["m"] = rgb;
  EngineServices services = counting.services();
  ImageCaches caches;
  const PreparedPtr record = caches.prepare(named("m"), services);
  EXPECT_EQ(record->gray().type(), CV_8UC1);
  EXPECT_EQ(record->gray().at<std::uint8_t>(0, 0), 10);
  EXPECT_DOUBLE_EQ(record->rgb_median(), 10.5);  // samples 10 10 10 11 11 40
  // With two pixels the median is the mean of both gray values. The second is read from the
  // record, so the test does not depend on how the conversion rounds it.
  EXPECT_DOUBLE_EQ(record->gray_median(), (10.0 + record->gray().at<std::uint8_t>(0, 1)) / 2.0);
}

TEST(EnginePrepare, PackedPlanesRoundTripBitForBit) {
  // 15 values need two bytes, because bits run on from row to row without padding. Position (1, 3)
  // is bit 1 * 5 + 3 = 8, and the highest bit of a byte comes first, so it gives 0x80. Bit 14 adds
  // 0x02, hence 0x82.
  cv::Mat plane = cv::Mat::zeros(3, 5, CV_8UC1);
  plane.at<std::uint8_t>(0, 0) = 1;
  plane.at<std::uint8_t>(1, 3) = 1;   // bit 8: the first of the second byte
  plane.at<std::uint8_t>(2, 4) = 1;   // bit 14, the last value
  const std::vector<std::uint8_t> packed = _pack_plane(plane);
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0], 0x80);
  EXPECT_EQ(packed[1], 0x82);
  EXPECT_TRUE(same_pixels(_unpack_plane(packed, 3, 5), plane));
}

TEST(EnginePrepare, EvictedUnitIsDecodedAgainWithItsMaskRestored) {
  // Three units of 9,302,500 px (7 bytes each) fit the 192 MiB budget; one
  // fluorescence plane computed afterwards tips it over at the next insertion.
  Counting counting;
  const cv::Size big(3050, 3050);
  for (const char* id : {"u1", "u2", "u3"}) counting.pictures[id] = cv::Mat(big, CV_8UC3, cv::Scalar(200, 0, 0));
  counting.pictures["tiny"] = testing::make_texture(cv::Size(5, 3), 2);
  EngineServices services = counting.services();
  ImageCaches caches;
  const ItemPtr u1 = named("u1"), u2 = named("u2"), u3 = named("u3"), tiny = named("tiny");
  // Holding this pointer keeps the first record alive after its eviction, so its mask can still be
  // compared and its address cannot be reused by the rebuilt record.
  const PreparedPtr record1 = caches.prepare(u1, services);
  caches.prepare(u2, services);
  caches.prepare(u3, services);
  ASSERT_EQ(caches.prepared_entries(), 3u);
  // The records take 3 * 65,117,500 = 195,352,500 of 201,326,592 bytes. The one plane with signal
  // adds 9,302,500, which makes 204,655,000.
  ASSERT_TRUE(record1->fluorescence_planes()[0].has_value());
  EXPECT_EQ(caches.prepared_entries(), 3u);  // nothing is evicted on a lazy computation
  // This insertion applies the budget. Dropping u1, the oldest, is enough, so u2, u3 and tiny
  // remain.
  const PreparedPtr small = caches.prepare(tiny, services);
  EXPECT_FALSE(caches.holds_prepared(u1.get()));
  EXPECT_TRUE(caches.holds_packed(u1.get()));
  // Each large plane rounds up to 1,162,813 bytes, so nine of them and the 6 bytes of the tiny
  // unit make 10,465,323.
  EXPECT_EQ(caches.prepared_entries(), 3u);
  // The 3 x 5 unit packs each plane into 2 bytes.
  EXPECT_EQ(caches.packed_mask_bytes(), 3 * 3 * ((3050LL * 3050 + 7) / 8) + 3 * 2);

  // Prepared again: decoded again, its mask restored from the packed planes.
  const std::int64_t packed_bytes = caches.packed_mask_bytes();
  // Taken before the next two calls: the hit on tiny must change neither count, and u1 must add
  // one decode but no mask build.
  const int masks = counting.masks, decodes = counting.decodes;
  const PreparedPtr back = caches.prepare(tiny, services);
  EXPECT_EQ(back, small);  // still cached: a hit
  const PreparedPtr rebuilt = caches.prepare(u1, services);
  EXPECT_NE(rebuilt, record1);
  EXPECT_EQ(counting.decodes, decodes + 1);
  EXPECT_EQ(counting.masks, masks);
  EXPECT_EQ(caches.packed_mask_bytes(), packed_bytes);
  EXPECT_TRUE(same_pixels(rebuilt->mask().valid, record1->mask().valid));
  EXPECT_TRUE(same_pixels(rebuilt->mask().text_like, record1->mask().text_like));
  EXPECT_TRUE(same_pixels(rebuilt->mask().border_like, record1->mask().border_like));
  EXPECT_EQ(rebuilt->mask().information_ratio, 0.625);
  // Fluorescence planes are not part of the packed entry, so the new record starts without them.
  EXPECT_FALSE(rebuilt->has_fluorescence_planes());
}

TEST(EnginePrepare, PackedMaskCacheKeepsAtMost1024Entries) {
  Counting counting;
  counting.pictures["p"] = testing::make_texture(cv::Size(3, 3), 3);
  EngineServices services = counting.services();
  ImageCaches caches;
  std::vector<ItemPtr> units;
  for (int k = 0; k < 1025; ++k) {
    // The vector keeps every unit alive, so no two of the 1025 can share an address and be taken
    // for the same key.
    units.push_back(named("p"));
    caches.prepare(units.back(), services);
  }
  EXPECT_EQ(caches.packed_entries(), 1024u);
  EXPECT_FALSE(caches.holds_packed(units.front().get()));
  EXPECT_TRUE(caches.holds_packed(units[1].get()));
  // Nine values per plane need 2 bytes, so an entry is 6 bytes and the full cache 6,144. The
  // evicted entry's bytes must have been subtracted.
  EXPECT_EQ(caches.packed_mask_bytes(), 1024 * 3 * 2);
}

TEST(EnginePrepare, FailureLeavesBothCachesAsTheyWere) {
  Counting counting;
  counting.pictures["ok"] = testing::make_texture(cv::Size(6, 6), 4);
  counting.pictures["bad"] = testing::make_texture(cv::Size(7, 6), 5);
  counting.failing_mask = "bad";
  EngineServices services = counting.services();
  ImageCaches caches;
  caches.prepare(named("ok"), services);
  const std::int64_t bytes = caches.packed_mask_bytes();
  // The decode succeeds and the mask build throws, so this checks that nothing is stored before
  // both steps are done.
  EXPECT_THROW(caches.prepare(named("bad"), services), std::invalid_argument);
  EXPECT_EQ(caches.prepared_entries(), 1u);
  EXPECT_EQ(caches.packed_entries(), 1u);
  EXPECT_EQ(caches.packed_mask_bytes(), bytes);

  // The real mask builder refuses a 2 x 2 picture the same way.
  EngineServices real = default_services();
  real.open_image = [](const ImageItem&) { return cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)); };
  EXPECT_THROW(caches.prepare(named("two"), real), std::invalid_argument);
  EXPECT_EQ(caches.prepared_entries(), 1u);
  EXPECT_EQ(caches.packed_entries(), 1u);
}

TEST(EnginePrepare, FluorescencePlanesNeedEnoughColouredSignal) {
  const cv::Mat valid = cv::Mat::ones(100, 100, CV_8UC1);
  const auto with_signal = [](int pixels) {
    cv::Mat rgb(100, 100, CV_8UC3, cv::Scalar(5, 5, 5));
    // Fills row by row: 99 pixels leave the last column of row 0 dark, and 100 complete that row.
    for (int k = 0; k < pixels; ++k) rgb.at<cv::Vec3b>(k / 100, k % 100) = cv::Vec3b(5, 60, 5);
    return rgb;
  };
  EXPECT_FALSE(_fluorescence_planes(cv::Mat(100, 100, CV_8UC3, cv::Scalar(90, 90, 90)), valid)[0]);
  // The picture has 10,000 pixels, so the 1 % limit is 100: 99 signal pixels fall short and 100
  // are just enough.
  const auto at_99 = _fluorescence_planes(with_signal(99), valid);
  EXPECT_FALSE(at_99[1]);
  const auto at_100 = _fluorescence_planes(with_signal(100), valid);
  ASSERT_TRUE(at_100[1]);
  EXPECT_FALSE(at_100[0]);
  EXPECT_FALSE(at_100[2]);
  // The stretch maps the signal value 60 to 255 and the background value 5 to 0.
  EXPECT_EQ(at_100[1]->at<std::uint8_t>(0, 0), 255);
  EXPECT_EQ(at_100[1]->at<std::uint8_t>(99, 99), 0);
  // 100 pixels are below 1 % of a larger picture.
  cv::Mat wide(100, 101, CV_8UC3, cv::Scalar(5, 5, 5));
  // 100 x 101 is 10,100 pixels, so 1 % is now 101, one more than the signal has.
  for (int k = 0; k < 100; ++k) wide.at<cv::Vec3b>(0, k) = cv::Vec3b(5, 60, 5);
  EXPECT_FALSE(_fluorescence_planes(wide, cv::Mat::ones(100, 101, CV_8UC1))[1]);
  // Signal outside the valid mask does not count.
  EXPECT_FALSE(_fluorescence_planes(with_signal(100), cv::Mat::zeros(100, 100, CV_8UC1))[1]);
  // A constant channel with signal everywhere stretches to zeros.
  const auto constant = _fluorescence_planes(cv::Mat(100, 100, CV_8UC3, cv::Scalar(100, 0, 0)), valid);
  ASSERT_TRUE(constant[0]);
  EXPECT_EQ(cv::countNonZero(*constant[0]), 0);
}

TEST(EnginePrepare, LazyFeaturesCountTowardTheRecordSize) {
  Counting counting;
  counting.pictures["f"] = testing::make_texture(cv::Size(64, 48), 6);
  EngineServices services = counting.services();
  ImageCaches caches;
  const PreparedPtr record = caches.prepare(named("f"), services);
  const std::int64_t raw = record->byte_size();
  // Seven bytes per pixel: three for RGB, one for gray and one for each of the three mask planes,
  // 21,504 in total.
  EXPECT_EQ(raw, 64 * 48 * 7);
  const features::Features& f = record->features();
  EXPECT_EQ(&f, &record->features());  // computed once
  // The size is read again after features() ran, so it must now include the features' own gray
  // image and 384 further bytes.
  EXPECT_EQ(record->byte_size(), raw + std::int64_t(f.gray.total()) + 64 + 64 + 64 * 4);
}

TEST(EnginePrepare, TheCacheCountsWhatItsRecordsHoldAsTheyGrowAndNothingOnceDropped) {
  Counting counting;
  for (const char* name : {"a", "b", "c"}) counting.pictures[name] = testing::make_texture(cv::Size(64, 48), 6);
  EngineServices services = counting.services();
  ImageCaches caches;
  const ItemPtr unit_a = named("a"), unit_b = named("b"), unit_c = named("c");
  const PreparedPtr a = caches.prepare(unit_a, services);
  const PreparedPtr b = caches.prepare(unit_b, services);
  EXPECT_EQ(caches.prepared_bytes(), a->byte_size() + b->byte_size());
  // Values completed after the records were stored count at once.
  (void)b->edge_map();
  (void)a->features();
  // Both records grew after insertion, so a total fixed from their sizes at that time would now be
  // too small.
  EXPECT_EQ(caches.prepared_bytes(), a->byte_size() + b->byte_size());
  const PreparedPtr c = caches.prepare(unit_c, services);
  // A budget of zero still leaves b and c, so a is the record that goes.
  caches.trim_to(0);  // the two newest stay
  ASSERT_FALSE(caches.holds_prepared(unit_a.get()));
  // A dropped record that grows (its caller still uses it) is no longer counted.
  (void)a->edge_map();
  (void)a->fluorescence_planes();
  EXPECT_EQ(caches.prepared_bytes(), b->byte_size() + c->byte_size());
  EXPECT_EQ(caches.bytes(), caches.prepared_bytes() + caches.packed_mask_bytes());
  // The caller's pointer keeps c usable after the clear, and what it computes from then on must
  // not bring the cache's total back above zero.
  caches.clear();
  (void)c->features();
  EXPECT_EQ(caches.prepared_bytes(), 0);
}

}  // namespace
}  // namespace korvel::matching::engine
