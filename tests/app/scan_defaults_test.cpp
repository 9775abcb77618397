// The command line and the window start from the same scan choices.
#include <gtest/gtest.h>

#include <variant>

#include "app/support/app_fixture.hpp"
#include "korvel/cli.hpp"
#include "korvel/scan_options.hpp"

namespace {

using namespace korvel::testing::app;

class ScanDefaults : public WindowFixture {};

TEST_F(ScanDefaults, CommandLineAndSettingsPageGiveTheSameDefaults) {
  const auto parsed = korvel::cli::parse_arguments({"scan", "a.png"});
  ASSERT_TRUE(std::holds_alternative<korvel::cli::ScanCommand>(parsed));
  const korvel::ScanOptions cli = std::get<korvel::cli::ScanCommand>(parsed).options;

  make_window();  // an empty preference store
  const korvel::ScanOptions stored = window->settings_page().chosen().scan;
  const korvel::ScanOptions shown = window->scan_page().choices();
  for (const korvel::ScanOptions* window_side : {&stored, &shown}) {
    EXPECT_EQ(window_side->threshold, cli.threshold);
    EXPECT_EQ(window_side->high_precision, cli.high_precision);
    EXPECT_EQ(window_side->internal, cli.internal);
    EXPECT_EQ(window_side->cross, cli.cross);
    // The command line asks for "article", the window for a strategy: both
    // verify in the same mode.
    EXPECT_EQ(korvel::wording::canonical_mode(window_side->mode, window_side->high_precision),
              korvel::wording::canonical_mode(cli.mode, cli.high_precision));
  }
  EXPECT_EQ(stored.max_results, cli.max_results);
  EXPECT_EQ(cli.threshold, 0.72);
  EXPECT_EQ(cli.max_results, 200);

  // "Restore defaults" comes back to the same choices.
  edit_settings(window->settings_page(), [](auto& p) {
    p.scan.threshold = 0.6;
    p.scan.high_precision = false;
    p.scan.max_results = 7;
  });
  window->reset_settings();
  EXPECT_EQ(window->settings_page().chosen().scan, stored);
  EXPECT_EQ(window->scan_page().choices(), shown);
}

}  // namespace
