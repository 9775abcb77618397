/*
 * Checks the record of scan choices and how the two engines read it. check() returns the first
 * problem found or nothing, mode_named() turns a word into a mode or throws, and both engines can
 * be built from the record or from the same choices passed one by one. The tests compare the two
 * ways through the engines' getters; no scan is run. The record itself does not limit max_results:
 * each engine settles that when it is built, and they do so differently.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "korvel/dedup_engine.hpp"
#include "korvel/matching/engine.hpp"
#include "korvel/scan_options.hpp"

namespace {

using korvel::ScanOptions;
using Problem = korvel::ScanOptions::Problem;
using korvel::wording::RequestedMode;

// The threshold must lie in 0 to 1, both ends included, and at least one of internal and cross
// must be set. The steps of 0.0001 outside either end show that no tolerance is granted.
TEST(ScanOptions, CheckRefusesOnlyAThresholdOutsideTheShareAndNoScope) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a test written as "below 0 or above 1" would let it
  // pass; the range has to be checked in a way that refuses it.
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double threshold;
    bool internal, cross;
    // Empty means that the options are accepted.
    std::optional<Problem> expected;
  } cases[] = {
      {0.72, true, true, std::nullopt},
      {0.0, true, true, std::nullopt},  // both ends of the range
      {1.0, true, true, std::nullopt},
      {0.55, false, true, std::nullopt},  // one scope is enough
      {0.92, true, false, std::nullopt},
      {-0.0001, true, true, Problem::kThresholdOutOfRange},
      {1.0001, true, true, Problem::kThresholdOutOfRange},
      {72.0, true, true, Problem::kThresholdOutOfRange},  // a percent is not a share
      {kNaN, true, true, Problem::kThresholdOutOfRange},
      {kInf, true, true, Problem::kThresholdOutOfRange},
      {-kInf, true, true, Problem::kThresholdOutOfRange},
      {0.72, false, false, Problem::kNoScope},
      {2.0, false, false, Problem::kThresholdOutOfRange},  // the threshold is looked at first
  };
  for (const Case& c : cases) {
    ScanOptions options;
    options.threshold = c.threshold;
    options.internal = c.internal;
    options.cross = c.cross;
    // Names the failing row by its threshold and its two scope flags, written as 0 or 1.
    SCOPED_TRACE(std::to_string(c.threshold) + " " + std::to_string(c.internal) + std::to_string(c.cross));
    EXPECT_EQ(options.check(), c.expected);
  }

  // What no front end refuses: any mode, any result limit, a budgeted scan.
  for (const RequestedMode mode : {RequestedMode::kAccuracy, RequestedMode::kBalanced, RequestedMode::kArticle,
                                   RequestedMode::kCross, RequestedMode::kLocal}) {
    // Negative and zero limits pass check() because the engines turn them into usable values
    // later; see the engine test below.
    for (const std::int64_t max_results : {std::int64_t(-5), std::int64_t(0), std::int64_t(100000)}) {
      // A fresh record each time. Its threshold and scopes keep their defaults, so this also shows
      // that the defaults pass check().
      ScanOptions options;
      options.mode = mode;
      options.max_results = max_results;
      options.high_precision = false;
      options.comprehensive = false;
      EXPECT_EQ(options.check(), std::nullopt);
    }
  }
}

// Words are compared as they stand, without trimming or folding case: "Accuracy" and " local" are
// refused just like the empty word.
TEST(ScanOptions, ModeWordsReadExactlyAndOthersAreRefusedAsTheEnginesRefuseThem) {
  EXPECT_EQ(ScanOptions::mode_named("accuracy"), RequestedMode::kAccuracy);
  EXPECT_EQ(ScanOptions::mode_named("balanced"), RequestedMode::kBalanced);
  EXPECT_EQ(ScanOptions::mode_named("article"), RequestedMode::kArticle);
  EXPECT_EQ(ScanOptions::mode_named("cross"), RequestedMode::kCross);
  EXPECT_EQ(ScanOptions::mode_named("local"), RequestedMode::kLocal);
  for (const char* word : {"", "Accuracy", " local", "fast"}) {
    SCOPED_TRACE(word);
    // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
    try {
      ScanOptions::mode_named(word);
      // Reached only when the word was accepted without an exception.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "mode must be accuracy, balanced, article, cross or local");
    }
    // Both engines take the mode as a word in these constructors and must refuse it with the same
    // exception type, so a bad word cannot turn into some default mode.
    EXPECT_THROW(korvel::matching::DuplicateEngine(0.72, 200, word), std::invalid_argument);
    EXPECT_THROW(korvel::DedupEngine(0.72, std::nullopt, word), std::invalid_argument);
  }
}

TEST(ScanOptions, EnginesTakeTheRecordAsTheyTakeTheSameChoicesOneByOne) {
  const ScanOptions defaults;
  const korvel::matching::DuplicateEngine plain;
  // A default record and an engine built without arguments must agree in every getter below. The
  // defaults are stated in two places, and a change to one alone fails here.
  const korvel::matching::DuplicateEngine from_record(defaults);
  EXPECT_EQ(from_record.threshold(), plain.threshold());
  EXPECT_EQ(from_record.max_results(), plain.max_results());
  EXPECT_EQ(from_record.requested_mode(), plain.requested_mode());
  EXPECT_EQ(from_record.mode(), plain.mode());
  EXPECT_EQ(from_record.high_precision(), plain.high_precision());
  EXPECT_EQ(from_record.internal(), plain.internal());
  EXPECT_EQ(from_record.cross(), plain.cross());
  EXPECT_EQ(from_record.comprehensive(), plain.comprehensive());

  // Designated initialisers must follow the order in which the members are declared, so reordering
  // ScanOptions breaks this. The values are chosen to differ from a plain accurate scan: limit
  // below zero, one scope, no high precision.
  ScanOptions local{.threshold = 0.6,
                    .max_results = -5,
                    .mode = RequestedMode::kLocal,
                    .high_precision = false,
                    .internal = false,
                    .cross = true,
                    .comprehensive = false};
  const korvel::matching::DuplicateEngine engine(local);
  // Of the four flags only the third is true, and below only cross() may be true, which pins its
  // place in the argument list.
  const korvel::matching::DuplicateEngine one_by_one(0.6, -5, "local", false, false, true, false);
  for (const korvel::matching::DuplicateEngine* e : {&engine, &one_by_one}) {
    EXPECT_EQ(e->threshold(), 0.6);
    EXPECT_EQ(e->max_results(), 0);  // stored as at least 0
    // The mode asked for is kept beside the one in effect: kLocal is still reported here although
    // the engine works as kBalanced.
    EXPECT_EQ(e->requested_mode(), RequestedMode::kLocal);
    EXPECT_EQ(e->mode(), korvel::wording::Mode::kBalanced);  // local without high precision
    // One check for three flags: it fails if any of them is set, without telling which.
    EXPECT_FALSE(e->high_precision() || e->internal() || e->comprehensive());
    EXPECT_TRUE(e->cross());
  }

  // The desktop facade: a result limit of 0 (or none) reaches the engine as
  // 100000, and the policy is the preset of the canonical mode.
  local.max_results = 0;
  const korvel::DedupEngine facade(local);
  // Here the missing limit is nullopt, in the record it is 0; both must end as the same engine
  // limit.
  const korvel::DedupEngine facade_one_by_one(0.6, std::nullopt, "local", false, false, true);
  for (const korvel::DedupEngine* d : {&facade, &facade_one_by_one}) {
    EXPECT_EQ(d->engine().max_results(), 100000);
    EXPECT_EQ(d->policy(), korvel::CandidatePolicy::for_mode(korvel::wording::Mode::kBalanced));
    EXPECT_EQ(d->engine().threshold(), 0.6);
  }
  // A positive limit is passed on unchanged; only a missing one is replaced by 100000.
  local.max_results = 37;
  EXPECT_EQ(korvel::DedupEngine(local).engine().max_results(), 37);
}

}  // namespace
