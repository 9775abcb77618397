#pragma once
// The public face of panel segmentation: the panels of one figure.
#include <vector>

#include "korvel/models.hpp"

namespace korvel::segmentation {

// The same list that propose_panels returns for the item.
std::vector<ItemPtr> segment_dark_panels(const ImageItem& item);

}  // namespace korvel::segmentation
