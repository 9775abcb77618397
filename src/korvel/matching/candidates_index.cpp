// The descriptor records, the per-item operations around them and the
// process-wide pyramid cache.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "korvel/input/loader.hpp"
#include "korvel/matching/candidates_internal.hpp"
#include "korvel/util/lru_cache.hpp"
#include "korvel/util/paths.hpp"
#include "korvel/util/sha256.hpp"
#include "korvel/util/stop.hpp"

namespace korvel::matching {

// Clones its inputs, so later changes to the caller's matrices do not reach the bank. The checks
// run on the clones and throw on a mismatch. Empty colours are accepted and mean that the bank has
// none.
LocalFeatureBank::LocalFeatureBank(const cv::Mat& points, const cv::Mat& descriptors, int norm, ImageShape image_shape,
                                   const cv::Mat& colours)
    : points_(points.clone()),
      descriptors_(descriptors.clone()),
      norm_(norm),
      image_shape_(image_shape),
      colours_(colours.clone()) {
  if (points_.type() != CV_32FC1 || points_.cols != 2) throw std::invalid_argument("points must be N x 2 float32");
  if (descriptors_.rows != points_.rows) throw std::invalid_argument("descriptors must have one row per point");
  if (!colours_.empty() && (colours_.rows != points_.rows || colours_.cols != 3 || colours_.type() != CV_32FC1))
    throw std::invalid_argument("colours must be N x 3 float32");
}

// Estimates the memory of one record, which from_item hands to the cache as its size. Matrix data
// is counted as elements times element size: 500 points of two float32 values add 4000 bytes, and
// an empty colours matrix adds none.
std::size_t pyramid_bytes(const DescriptorPyramid& pyramid) {
  const auto mat_bytes = [](const cv::Mat& m) { return m.total() * m.elemSize(); };
  std::size_t total = sizeof(DescriptorPyramid) + pyramid.cache_key.size() +
                      (pyramid.levels.size() + pyramid.local_levels.size()) * sizeof(ScaleDescriptor);
  for (const LocalFeatureBank& bank : pyramid.local_features)
    total += sizeof(LocalFeatureBank) + mat_bytes(bank.points()) + mat_bytes(bank.descriptors()) +
             mat_bytes(bank.colours());
  return total;
}

// Items are compared by value, with a shortcut when both sides share one object. Two null items
// are equal, a null and a real one are not. Scores and scales must match exactly, without
// tolerance.
bool operator==(const CandidatePair& x, const CandidatePair& y) {
  auto same_item = [](const ItemPtr& p, const ItemPtr& q) {
    if (p == q) return true;
    if (!p || !q) return false;
    return *p == *q;
  };
  return same_item(x.a, y.a) && same_item(x.b, y.b) && x.coarse_score == y.coarse_score && x.scale_a == y.scale_a &&
         x.scale_b == y.scale_b && x.reason == y.reason;
}

DescriptorCache::DescriptorCache() : LruCache(0, candidates::DESCRIPTOR_CACHE_CAPACITY) {}

SourceKey source_key(const ImageItem& item) {
  const auto& parent = item.parent_id();
  // Items cut from one parent share an owner, so with the same source and page they get equal
  // keys. An item with a missing or empty parent id stands for itself through its own id.
  std::string owner = (parent && !parent->empty()) ? *parent : item.id();
  return {util::native_text(item.source()), item.page(), std::move(owner)};
}

namespace candidates {

namespace {

std::array<std::uint8_t, 32> raw_digest(util::Sha256& hash) {
  const std::string hex = hash.hex_digest();
  std::array<std::uint8_t, 32> raw{};
  // Expects lower-case hex digits. The pair "a7" becomes 10 shifted left by four plus 7, which is
  // 167, so 64 characters turn into 32 bytes.
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return raw;
}

void put_int64_le(util::Sha256& hash, std::int64_t value) {
  std::uint8_t bytes[8];
  auto bits = static_cast<std::uint64_t>(value);
  // Writes the lowest byte first by shifting, so the digest does not depend on the machine's byte
  // order: 258 gives 2, 1 and then six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  hash.update(bytes, sizeof(bytes));
}

void put_int64_le(std::string& out, std::int64_t value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(bits >> (8 * i))));
}


// Row-major elements of a plane, one byte each: 1 where set, 0 where clear.
void put_bits(util::Sha256& hash, const cv::Mat& given) {
  // A single-channel 8-bit plane is read in place and others are converted first. Going row by row
  // keeps row padding out of the hash, and since any non-zero value becomes 1, masks stored as 0/1
  // and 0/255 hash alike.
  const cv::Mat plane = (given.depth() == CV_8U && given.channels() == 1) ? given : as_bits(given);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(plane.cols));
  for (int y = 0; y < plane.rows; ++y) {
    const std::uint8_t* src = plane.ptr<std::uint8_t>(y);
    for (int x = 0; x < plane.cols; ++x) row[static_cast<std::size_t>(x)] = src[x] != 0 ? 1 : 0;
    hash.update(row.data(), row.size());
  }
}

bool same_shape(const cv::Mat& plane, const cv::Mat& picture) {
  return plane.dims == 2 && plane.channels() == 1 && plane.rows == picture.rows && plane.cols == picture.cols;
}

double fraction_set(const cv::Mat& plane) {
  // An empty plane counts as nothing set, which also avoids dividing by zero.
  if (plane.total() == 0) return 0.0;
  return static_cast<double>(cv::countNonZero(plane)) / static_cast<double>(plane.total());
}

}  // namespace

// OpenCV comparisons yield 0 or 255, and the AND with 1 reduces that to 0 or 1. Code that
// subtracts a plane from 1 relies on this. The result is a new matrix and the input stays as it
// was.
cv::Mat as_bits(const cv::Mat& plane) {
  cv::Mat bits = (plane != 0);
  return bits & 1;
}


// Bytes held by the item take precedence and are returned without touching the disk. Otherwise the
// whole source file is read, and failures surface as filesystem_error. ENOENT stands in when
// opening fails without setting errno.
BytesPtr _image_bytes(const ImageItem& item) {
  if (item.image_bytes()) return item.image_bytes();
  const std::filesystem::path& path = item.source();
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error("cannot read image file", path,
                                            std::error_code(errno ? errno : ENOENT, std::generic_category()));
  auto bytes = std::make_shared<Bytes>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::filesystem::filesystem_error("cannot read image file", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

cv::Mat _read_rgb(const ImageItem& item, const Bytes& /*image_bytes*/) {
  cv::Mat picture = input::open_image(item);
  if (picture.type() == CV_8UC3) return picture;
  cv::Mat rgb;
  // Channels are brought to three first and the depth to 8 bits afterwards. A picture with some
  // other channel count passes through here and is rejected by the shape check in from_item.
  if (picture.channels() == 1)
    cv::cvtColor(picture, rgb, cv::COLOR_GRAY2RGB);
  else if (picture.channels() == 4)
    cv::cvtColor(picture, rgb, cv::COLOR_RGBA2RGB);
  else
    rgb = picture;
  if (rgb.depth() != CV_8U) rgb.convertTo(rgb, CV_8U);
  return rgb;
}

std::array<std::uint8_t, 32> _mask_digest(const ContentMask& mask) {
  util::Sha256 hash;
  for (const cv::Mat* plane : {&mask.valid, &mask.text_like, &mask.border_like}) {
    // The dimensions go in ahead of the pixels, because a 2 by 8 and a 4 by 4 plane with the same
    // bit sequence would otherwise hash alike. The order of the three planes is part of the digest
    // too.
    put_int64_le(hash, plane->rows);
    put_int64_le(hash, plane->cols);
    put_bits(hash, *plane);
  }
  return raw_digest(hash);
}

std::string _key_material(const ImageItem& item, const Bytes& image_bytes, const ContentMask& mask,
                          const std::optional<cv::Mat>& proposal_mask) {
  // Builds the input of the cache key from everything here that shapes the record. The version
  // comes first, so changing it makes earlier keys miss. The order and the literal tags must stay
  // stable for the same input to find its record again.
  std::string material(ALGORITHM_VERSION);
  material.append(image_bytes.begin(), image_bytes.end());
  // Frames of one multi-frame file have no bytes of their own and would share
  // the whole file's bytes; the frame number keeps their keys apart.
  if (!item.has_bytes() && item.page()) {
    material += "frame";
    put_int64_le(material, *item.page());
  }
  const auto digest = _mask_digest(mask);
  material.append(digest.begin(), digest.end());
  if (proposal_mask) {
    // Only the pixels are hashed, without dimensions. That suffices because from_item requires the
    // marks to have the masks' shape, which the mask digest already contains.
    util::Sha256 hash;
    put_bits(hash, *proposal_mask);
    const auto proposal = raw_digest(hash);
    material += "proposal";
    material.append(proposal.begin(), proposal.end());
  } else {
    material += "strict";
  }
  return material;
}

ItemSortKey _item_sort_key(const ImageItem& item, const Bytes& image_bytes) {
  ItemSortKey key;
  key.id = item.id();
  key.bytes_digest = util::sha256_hex(std::span<const std::uint8_t>(image_bytes.data(), image_bytes.size()));
  key.source = util::native_text(item.source());
  key.display_name = item.display_name();
  // A missing page becomes -1, which keeps it distinct from page 0. A missing parent likewise
  // becomes an empty string.
  key.page = item.page() ? *item.page() : -1;
  key.parent_id = item.parent_id().value_or(std::string());
  if (item.region()) {
    const Box& r = *item.region();
    key.region = {r.x1, r.y1, r.x2, r.y2};
  }
  return key;
}

}  // namespace candidates

// Returns the record for an item, from the cache where possible. A key is computed before decoding
// when the inputs allow it; otherwise the picture is decoded and checked first. Only a miss runs
// the costly descriptor steps.
PyramidPtr DescriptorPyramid::from_item(const ImageItem& item, const ContentMask& mask, const PyramidOptions& options) {
  using namespace candidates;
  const BytesPtr bytes = _image_bytes(item);
  // Without a session's cache the record is built for this call only.
  DescriptorCache call_cache;
  DescriptorCache& cache = options.cache ? *options.cache : call_cache;

  // The key needs the pixels only for annotation marks found in them. A key
  // held already was made from the same bytes (and frame) under masks of the
  // same shapes, which then matched the decoded picture, so a hit needs no
  // decoding; a given picture and given marks are still checked as on a miss.
  const bool marks_from_pixels = options.proposal_features && !options.proposal_annotations;
  std::optional<std::string> early_key;
  if (!options.decoded_rgb && !marks_from_pixels) {
    std::optional<cv::Mat> proposal_mask;
    // Marks of another shape than the masks: the decoding path below reports it.
    bool keyed = true;
    if (options.proposal_features) {
      // Dereferencing is fine here: proposal features are on and marks_from_pixels is false, so
      // annotations must have been given.
      keyed = same_shape(*options.proposal_annotations, mask.valid);
      if (keyed) proposal_mask = as_bits(*options.proposal_annotations);
    }
    if (keyed) {
      early_key = util::Sha256().update(_key_material(item, *bytes, mask, proposal_mask)).hex_digest();
      if (PyramidPtr hit = cache.get(*early_key)) return hit;
    }
  }

  cv::Mat rgb;
  if (options.decoded_rgb) {
    // The later steps get a matrix without gaps between rows. A picture that is already continuous
    // is shared with the caller rather than copied, so it must not be written to.
    rgb = options.decoded_rgb->isContinuous() ? *options.decoded_rgb : options.decoded_rgb->clone();
  } else {
    rgb = _read_rgb(item, *bytes);
  }
  // These checks come before the key lookup, so unsuitable input throws even if a matching record
  // is cached.
  if (rgb.dims != 2 || rgb.channels() != 3 || rgb.depth() != CV_8U || rgb.empty())
    throw std::invalid_argument("decoded_rgb must have shape (height, width, 3)");
  if (!same_shape(mask.valid, rgb) || !same_shape(mask.text_like, rgb) || !same_shape(mask.border_like, rgb))
    throw std::invalid_argument("ContentMask shape must match the source image");

  const cv::Mat feature_valid = as_bits(mask.valid);
  cv::Mat feature_excluded = as_bits(mask.text_like) | as_bits(mask.border_like);

  std::optional<cv::Mat> proposal_mask;
  if (options.proposal_features) {
    cv::Mat marks = options.proposal_annotations ? *options.proposal_annotations : _chromatic_annotation_groups(rgb);
    if (!same_shape(marks, rgb)) throw std::invalid_argument("proposal annotation shape must match the source image");
    proposal_mask = as_bits(marks);
  }

  // The same material as the early key, when there was one.
  const std::string key =
      early_key ? *early_key : util::Sha256().update(_key_material(item, *bytes, mask, proposal_mask)).hex_digest();
  // Single-flight: concurrent callers of one key build it once and share the record.
  return cache.get_or_create(
      key,
      [&]() -> PyramidPtr {
        auto pyramid = std::make_shared<DescriptorPyramid>();
        for (double scale : SCALES) {
          // The stop request is checked before each scale and between the later stages. It leaves
          // by exception, so a partly built record is never returned.
          util::throw_if_stopped(options.stop);
          pyramid->levels.push_back(_describe_scale(rgb, feature_valid, scale));
        }
        util::throw_if_stopped(options.stop);
        pyramid->local_levels = _local_descriptors(rgb, feature_valid);
        // The mask's shape descriptors are appended after the picture's local ones in the same
        // list, so their order in local_levels is fixed.
        for (ScaleDescriptor& shape : _mask_geometry_descriptors(feature_valid))
          pyramid->local_levels.push_back(std::move(shape));
        util::throw_if_stopped(options.stop);
        pyramid->local_features = _local_feature_descriptors(rgb, feature_valid, feature_excluded);
        pyramid->mask_risk = options.proposal_features;
        pyramid->valid_coverage = fraction_set(feature_valid);
        // The key is stored before the record is returned, as pyramid_bytes includes its length in
        // the size.
        pyramid->cache_key = key;
        return pyramid;
      },
      [](const DescriptorPyramid& pyramid) { return pyramid_bytes(pyramid); });
}

}  // namespace korvel::matching
