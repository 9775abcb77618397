#pragma once
// The fixed Chinese pieces from which the engine assembles the relation and
// explanation sentences of its matches (the risk and transformation words come
// from korvel/wording). Users and reports read these texts verbatim, so every
// piece lives here once, in UTF-8, and the stages only concatenate them with
// formatted numbers (decimal integers, fixed-point values and one-decimal
// percentages from util/numeric).
#include <string_view>

namespace korvel::matching::engine::texts {

// ---- Relation words --------------------------------------------------------
inline constexpr std::string_view kSameImage = "同图内部";
inline constexpr std::string_view kCrossImage = "跨图/跨区域";

// ---- Geometric matches -----------------------------------------------------
inline constexpr std::string_view kGeometryLead = "候选依次通过有界召回、双向";
inline constexpr std::string_view kGeometryChecks = "几何和密集结构复核；";
inline constexpr std::string_view kInliers = " 个内点，二维分散度 ";
inline constexpr std::string_view kCycleError = "，循环误差 ";
inline constexpr std::string_view kEffectiveCoverage = "px，有效覆盖 ";
inline constexpr std::string_view kFullStop = "。";
inline constexpr std::string_view kBalancedClosing = "均衡模式仅列为待人工复核。";
inline constexpr std::string_view kAccuracyClosing = "准确率模式自动确认。";

// ---- Zoomed insets ---------------------------------------------------------
inline constexpr std::string_view kInsetClosing = "像素对应已通过严格复核。";
inline constexpr std::string_view kInsetCaution =
    "此关系可能属于正常局部放大展示，不直接认定不当复制；请核对图注。";

// ---- Channel registrations -------------------------------------------------
inline constexpr std::string_view kSparseLead = "同色通道像素配准：";
inline constexpr std::string_view kSparseObjects =
    " 个分散信号对象通过位置、轮廓及局部像素复核；对象相关系数 ";
inline constexpr std::string_view kSparseIou = "，信号交并比 ";
inline constexpr std::string_view kSparseClosing =
    "。此路径不使用 RANSAC 内点计数。单通道与合并图可能是正常展示，请核对图注与原始数据。";

inline constexpr std::string_view kChannelLetters = "RGB";
inline constexpr std::string_view kChannelArrow = "→";  // U+2192
inline constexpr std::string_view kTextureLead = " 跨色纹理配准；";
inline constexpr std::string_view kTextureTiles = "/9 个空间分块复核通过，像素相关 ";
inline constexpr std::string_view kTextureGradient = "，双方向梯度相关 ";
inline constexpr std::string_view kTextureClosing =
    "。属于局部结构相似线索，可能为调色复用或正常通道共注册，不直接认定为重复实验或学术不端。";

// ---- Exact small-region copies ---------------------------------------------
inline constexpr std::string_view kMicroLead = "两处互不重叠区域的 RGB 像素完全一致，核验面积 ";
inline constexpr std::string_view kMicroClosing =
    " 像素；已排除低纹理、边框与无效区域。不依赖特征点数量；请核对正常共用素材、图注与原始数据，不直接认定学术不端。";

}  // namespace korvel::matching::engine::texts
