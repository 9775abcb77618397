/*
 * Hands the figure to propose_panels unchanged, so light panels come back too.
 */
#include "korvel/segmentation/panels.hpp"

#include "korvel/segmentation/proposals.hpp"

namespace korvel::segmentation {

std::vector<ItemPtr> segment_dark_panels(const ImageItem& item) { return propose_panels(item); }

}  // namespace korvel::segmentation
