// The stored orientation of a unit, for callers that compare a recorded size
// with the upright picture.
#include "korvel/imageio/imageio.hpp"
#include "korvel/input/loader.hpp"

namespace korvel::input {

int stored_orientation(const ImageItem& item) {
  // The same frame as open_image: the unit's bytes, else its file (a TIFF at
  // frame page - 1).
  const bool from_bytes = item.has_bytes();
  imageio::Image image = from_bytes ? imageio::Image::open_bytes(*item.image_bytes())
                                    : imageio::Image::open_file(item.source());
  const std::string suffix = loader::suffix_of(item.source());
  if (!from_bytes && (suffix == ".tif" || suffix == ".tiff") && item.page() && *item.page() != 0)
    image.select_frame(*item.page() - 1);
  return image.frame().orientation;
}

}  // namespace korvel::input
