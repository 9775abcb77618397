#pragma once
// Vector drawings of a PDF page as plain records in page coordinates: points
// (1/72 inch), origin at the top left of the page, y growing downwards.
#include <optional>
#include <string>
#include <vector>

namespace korvel::pdf {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An axis-parallel rectangle; width and height follow from its corners.
struct Rect {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One command of a path, led by its name: "l" a line (two points), "re" an
// axis-parallel rectangle, "qu" a quadrilateral (four corners each), "c" a cubic
// curve (start, two control points, end).
struct PathItem {
  std::string name;
  std::vector<Point> points;
  friend bool operator==(const PathItem&, const PathItem&) = default;
};

// One painted path. `type` is "f" (filled only), "s" (stroked only) or "fs"
// (filled and then stroked with the same path). `rect` bounds every point of the
// path, curve control points included, without any stroke-width expansion.
// `width` is the stroke width of stroked paths; filled-only paths carry none.
struct DrawingRecord {
  std::string type;
  Rect rect;
  std::optional<double> width;
  std::vector<PathItem> items;
};

}  // namespace korvel::pdf
