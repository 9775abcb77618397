// The texts every report shares: counts, conclusion, badges, headings, and the
// escaping that every inserted text goes through.
#include <cstdint>
#include <string>

#include "korvel/reports/report_generator_internal.hpp"
#include "korvel/util/numeric.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/text.hpp"
#include "korvel/wording.hpp"

namespace korvel {

// The match is exact, so "HTML" or an empty kind throws. The result refers to this object's own
// member and must not outlive it.
const std::filesystem::path& ReportPaths::path(std::string_view kind) const {
  if (kind == "html") return html_;
  if (kind == "pdf") return pdf_;
  throw std::out_of_range("report kind must be 'html' or 'pdf'");
}

std::string skipped_input_line(const input::SkippedInput& skipped) {
  std::string line = util::native_text(skipped.path);
  if (!skipped.unit.empty()) line += "（" + skipped.unit + "）";
  return line + "：" + skipped.reason;
}

namespace report_generator {

std::int64_t _field_count(const std::vector<MatchPtr>& matches) {
  std::int64_t count = 0;
  for (const auto& match : matches) count += is_field_review(*match) ? 1 : 0;
  return count;
}

// The first non-zero tier decides the sentence and the lower ones go unmentioned: one high and
// five medium matches read as one high.
std::string _conclusion(const std::vector<MatchPtr>& matches) {
  const wording::RiskCounts counts = wording::count_risks(matches);
  if (counts.high != 0) {
    return "发现 " + std::to_string(counts.high) + " 组高风险候选，建议优先核对原始数据与实验分组。";
  }
  if (counts.medium != 0) {
    return "发现 " + std::to_string(counts.medium) + " 组中风险候选，建议结合图注和原始数据复核。";
  }
  if (counts.review != 0) {
    return "发现 " + std::to_string(counts.review) +
           " 组待复核候选，不作自动定性，请结合图注及原始数据人工核对。";
  }
  // Reached only when all three risk counts are zero, so field matches never displace a risk
  // finding.
  if (_field_count(matches) > 0) {
    return "本次包含同视野／跨通道形态核验，证据强弱不等同于复制风险；弱证据和未通过的组合不能认定对应。";
  }
  return "未发现达到高/中风险门槛的候选；低风险结果仍需结合科研语境判断。";
}

// A field match shows its evidence strength instead of a score. Otherwise the score is a share
// turned into a percentage, so 0.873 ends in 87.3%.
std::string _match_badge(const Match& match) {
  if (is_field_review(match)) return "同视野核验 · 证据" + match.evidence.field_strength();
  return wording::risk_label(match.grade()) + " · " + util::fixed_text(match.score * 100.0, 1) + "%";
}

std::string _region_heading(const Match& match) {
  return is_field_review(match) ? "核验面板（非复制范围）" : "重复区域";
}

// Pads to three digits without cutting longer numbers: 7 gives R007, 1234 gives R1234. Negative
// numbers stay unpadded, so -5 gives R-5.
std::string _relation_text(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (number >= 0 && digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "R" + digits;
}

std::string _valid_utf8(std::string_view text) { return util::valid_utf8(text); }

std::string _html_escape(std::string_view text) {
  const std::string valid = _valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + valid.size() / 8);
  // One pass over the source means an inserted ampersand is not escaped again. Bytes of multi-byte
  // characters match no case and are copied unchanged.
  for (const char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace report_generator
}  // namespace korvel
