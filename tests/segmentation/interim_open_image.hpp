#pragma once
// Stand-in decoder for units with PNG bytes until the intake's decoder is on
// this branch; a weak definition, so the real one wins wherever it is linked.
#include <stdexcept>

#include "figures.hpp"
#include "korvel/input/loader.hpp"

__attribute__((weak)) cv::Mat korvel::input::open_image(const korvel::ImageItem& item) {
  if (!item.has_bytes()) throw std::runtime_error("no bytes");
  return figures::decode_png(*item.image_bytes());
}
