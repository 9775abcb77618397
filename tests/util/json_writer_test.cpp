/*
 * Pins the exact text the JSON writer produces, from single real numbers up to whole documents and
 * arrays streamed piece by piece. Expected strings are compared byte for byte, so a change in
 * spacing, key order or number format fails here. The streaming test has no literals of its own:
 * it takes write_json as the reference, which the earlier tests pin.
 */
#include "korvel/util/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel::util;

// Positional notation holds from 0.0001 up to just below 1e16: 9999999999999998.0 is written out,
// 1e16 becomes "1e+16". Whole values keep ".0", so they still read as reals, and negative zero
// keeps its sign.
TEST(JsonRealText, ShortestRoundTripWithPythonStyleExponents) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},        {0.1, "0.1"},         {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1e16, "1e+16"},      {1.5e16, "1.5e+16"},  {123456789012345.0, "123456789012345.0"},
      {-0.25, "-0.25"},    {1.0 / 3, "0.3333333333333333"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {9999999999999998.0, "9999999999999998.0"}, {100.0, "100.0"}, {0.72, "0.72"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(json_real_text(value), text) << text;
  EXPECT_EQ(json_real_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(json_real_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(json_real_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// Keys are expected in insertion order; sorted by bytes, "count" would come first and "名称" last.
TEST(WriteJson, LayoutsKeysAndEscapes) {
  Json value = Json::object();
  value["名称"] = "图\"1\"\n\x01";
  value["count"] = 3;
  value["score"] = 1.0;
  value["none"] = nullptr;
  value["flag"] = true;
  value["list"] = Json::array({1, 2.5});
  value["empty"] = Json::array();
  value["obj"] = Json::object();

  EXPECT_EQ(write_json(value, JsonLayout::OneLine),
            "{\"名称\": \"图\\\"1\\\"\\n\\u0001\", \"count\": 3, \"score\": 1.0, \"none\": null, "
            "\"flag\": true, \"list\": [1, 2.5], \"empty\": [], \"obj\": {}}");
  EXPECT_EQ(write_json(Json::array({Json::object({{"a", 1}, {"b", Json::array({1})}})}), JsonLayout::Indented),
            "[\n  {\n    \"a\": 1,\n    \"b\": [\n      1\n    ]\n  }\n]");
  // An empty array stays on one line even when indented.
  EXPECT_EQ(write_json(Json::array(), JsonLayout::Indented), "[]");
}

// Names from the file system are bytes: the written text is UTF-8 all the same.
TEST(WriteJson, InvalidUtf8BecomesTheReplacementCharacter) {
  // Each cut-off but valid prefix gives one replacement, while bytes that cannot continue a
  // character count singly: ED A0 80 gives three.
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"a\xff.png", "a\xEF\xBF\xBD.png"},                      // a byte that never starts a character
      {"\xE5\x9B", "\xEF\xBF\xBD"},                            // a cut-off character: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // an overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"图1", "图1"},                                          // valid text unchanged
  };
  for (const Case& c : cases) {
    Json value = Json::object();
    // Used as key and value, since both must be repaired.
    value[c.raw] = c.raw;
    EXPECT_EQ(write_json(value, JsonLayout::OneLine), "{\"" + c.written + "\": \"" + c.written + "\"}");
    // The library's own reader accepts the result (it refuses invalid UTF-8).
    EXPECT_NO_THROW((void)Json::parse(write_json(value, JsonLayout::Indented)));
  }
}

TEST(JsonArrayStream, PiecesMakeTheTextOfTheWholeArray) {
  const std::vector<Json> lists = {Json::array(), Json::array({1}),
                                   Json::array({Json::object({{"a", Json::array({1, 2})}}), "x", 2.5})};
  for (const Json& list : lists) {
    for (const JsonLayout layout : {JsonLayout::Indented, JsonLayout::OneLine}) {
      std::string text;
      JsonArrayStream stream(layout, [&](std::string_view piece) { text += piece; });
      for (const Json& element : list) stream.add(element);
      // For the empty list this is the only call, so it must still yield "[]".
      stream.finish();
      EXPECT_EQ(text, write_json(list, layout));
    }
  }
}
