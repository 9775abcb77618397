// A MuPDF device that records every painted path of a page as a DrawingRecord
// and notes whether any image is drawn. MuPDF calls it from inside its own
// setjmp frames, so no C++ exception may leave a callback: failures are stored
// and reported to MuPDF with fz_throw only after the C++ work has unwound.
#include <cmath>
#include <exception>
#include <utility>

#include "korvel/pdf/mupdf_guard.hpp"

namespace korvel::pdf::detail {
namespace {

bool axis_parallel(const Point& a, const Point& b, const Point& c, const Point& d) {
  return (a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x) ||
         (a.x == b.x && b.y == c.y && c.x == d.x && d.y == a.y);
}

// The path walk of one painted path.
struct PathWalk {
  fz_matrix ctm{};
  std::vector<PathItem> items;
  // First item of each four-line subpath that ends where it began.
  std::vector<std::size_t> closed_quads;
  Point start;
  Point last;
  std::size_t subpath_begin = 0;
  bool has_point = false;
  Rect bounds;
  std::exception_ptr error;
  // Commands this path may still add; past it the walk only runs on.
  std::size_t room = 0;
  bool overflow = false;
  // What each command is charged to.
  Charge* charge = nullptr;

  // False (and overflow set) when one more command would pass the bound;
  // throws OutOfMemory when its charge would pass the document's limit.
  bool make_room() {
    if (overflow) return false;
    if (items.size() >= room) {
      overflow = true;
      return false;
    }
    if (!charge->add(kRecordedItemBytes)) throw OutOfMemory("recorded drawings need more memory than is left");
    return true;
  }

  Point map(float x, float y) const {
    const fz_point p = fz_transform_point(fz_make_point(x, y), ctm);
    return {p.x, p.y};
  }
  void include(const Point& p) {
    if (!has_point) {
      bounds = {p.x, p.y, p.x, p.y};
      has_point = true;
      return;
    }
    bounds.x0 = std::min(bounds.x0, p.x);
    bounds.y0 = std::min(bounds.y0, p.y);
    bounds.x1 = std::max(bounds.x1, p.x);
    bounds.y1 = std::max(bounds.y1, p.y);
  }
  bool lines_since_subpath(std::size_t count) const {
    if (items.size() - subpath_begin != count) return false;
    for (std::size_t i = subpath_begin; i < items.size(); ++i)
      if (items[i].name != "l") return false;
    return true;
  }

  void moveto(float x, float y) {
    start = last = map(x, y);
    include(start);
    subpath_begin = items.size();
  }
  void lineto(float x, float y) {
    if (!make_room()) return;
    const Point p = map(x, y);
    include(p);
    items.push_back({"l", {last, p}});
    last = p;
    if (p == start && lines_since_subpath(4)) closed_quads.push_back(subpath_begin);
  }
  void curveto(float x1, float y1, float x2, float y2, float x3, float y3) {
    if (!make_room()) return;
    const Point c1 = map(x1, y1), c2 = map(x2, y2), p = map(x3, y3);
    include(c1);
    include(c2);
    include(p);
    items.push_back({"c", {last, c1, c2, p}});
    last = p;
  }
  void closepath() {
    if (!make_room()) return;
    bool made_rect = false;
    if (lines_since_subpath(3)) {
      const Point a = start, b = items[subpath_begin].points[1], c = items[subpath_begin + 1].points[1],
                  d = items[subpath_begin + 2].points[1];
      if (axis_parallel(a, b, c, d)) {
        items.resize(subpath_begin);
        items.push_back({"re", {a, b, c, d}});
        made_rect = true;
      }
    }
    if (!made_rect && !(last == start)) items.push_back({"l", {last, start}});
    last = start;
    subpath_begin = items.size();
  }
  void rectto(float x1, float y1, float x2, float y2) {
    if (!make_room()) return;
    const Point a = map(x1, y1), b = map(x2, y1), c = map(x2, y2), d = map(x1, y2);
    for (const Point& p : {a, b, c, d}) include(p);
    items.push_back({axis_parallel(a, b, c, d) ? "re" : "qu", {a, b, c, d}});
    start = last = a;
    subpath_begin = items.size();
  }
};

// Walker callbacks: each catches everything, and after the first failure the
// walk only runs on without effect.
template <typename Step>
void step(void* arg, Step&& s) {
  auto* walk = static_cast<PathWalk*>(arg);
  if (walk->error) return;
  try {
    s(*walk);
  } catch (...) {
    walk->error = std::current_exception();
  }
}
void walk_moveto(fz_context*, void* arg, float x, float y) {
  step(arg, [&](PathWalk& w) {
    if (!w.overflow) w.moveto(x, y);
  });
}
void walk_lineto(fz_context*, void* arg, float x, float y) {
  step(arg, [&](PathWalk& w) { w.lineto(x, y); });
}
void walk_curveto(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3, float y3) {
  step(arg, [&](PathWalk& w) { w.curveto(x1, y1, x2, y2, x3, y3); });
}
void walk_closepath(fz_context*, void* arg) {
  step(arg, [&](PathWalk& w) { w.closepath(); });
}
void walk_rectto(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  step(arg, [&](PathWalk& w) { w.rectto(x1, y1, x2, y2); });
}

const fz_path_walker kWalker = {walk_moveto, walk_lineto,  walk_curveto, walk_closepath,
                                nullptr,     nullptr,      nullptr,      walk_rectto};

// Scale of a stroke width under the transformation: the common absolute value
// of the diagonal, else of the anti-diagonal, else 1.
double stroke_scale(const fz_matrix& m) {
  if (std::fabs(m.a) == std::fabs(m.d) && m.a != 0) return std::fabs(m.a);
  if (std::fabs(m.b) == std::fabs(m.c) && m.b != 0) return std::fabs(m.b);
  return 1.0;
}

struct Recorder {
  explicit Recorder(std::shared_ptr<MemoryAccount> account) : charge(std::move(account)) {}

  PageContent content;
  std::exception_ptr error;
  std::size_t max_items = 0;
  std::size_t items = 0;  // records plus path commands kept so far
  Charge charge;          // what the kept items and the current walk hold

  // Adds one painted path; false after a failure (stored in `error`).
  bool add(fz_context* ctx, const fz_path* path, fz_matrix ctm, const fz_stroke_state* stroke) noexcept {
    if (error || content.drawings_truncated) return false;
    try {
      PathWalk walk;
      walk.ctm = ctm;
      walk.charge = &charge;
      // One item of the budget goes to the record itself.
      walk.room = max_items > items + 1 ? max_items - items - 1 : 0;
      fz_walk_path(ctx, path, &kWalker, &walk);
      if (walk.error) std::rethrow_exception(walk.error);
      // Commands the walk charged but that are not kept go back.
      const std::size_t walked = walk.items.size() * kRecordedItemBytes;
      if (walk.overflow) {
        charge.give_back(walked);
        content.drawings_truncated = true;
        return false;
      }
      if (walk.items.empty()) return true;
      items += walk.items.size() + 1;
      auto& drawings = content.drawings;
      const bool merges = stroke && !drawings.empty() && drawings.back().type == "f" &&
                          drawings.back().rect == walk.bounds && drawings.back().items == walk.items;
      if (merges) charge.give_back(walked);
      else if (!charge.add(kRecordedItemBytes)) throw OutOfMemory("recorded drawings need more memory than is left");
      if (!stroke) {
        drawings.push_back({"f", walk.bounds, std::nullopt, std::move(walk.items)});
        return true;
      }
      const double width = double(stroke->linewidth) * stroke_scale(ctm);
      // A path filled and then stroked (operator B) is one record.
      if (merges) {
        drawings.back().type = "fs";
        drawings.back().width = width;
        return true;
      }
      // Each closed four-line subpath becomes one quadrilateral, in one pass.
      if (!walk.closed_quads.empty()) {
        std::vector<PathItem> merged;
        merged.reserve(walk.items.size() - 3 * walk.closed_quads.size());
        std::size_t next_quad = 0;
        for (std::size_t i = 0; i < walk.items.size();) {
          if (next_quad < walk.closed_quads.size() && walk.closed_quads[next_quad] == i) {
            merged.push_back({"qu", {walk.items[i].points[0], walk.items[i].points[1], walk.items[i + 1].points[1],
                                     walk.items[i + 2].points[1]}});
            ++next_quad;
            i += 4;
          } else {
            merged.push_back(std::move(walk.items[i]));
            ++i;
          }
        }
        walk.items = std::move(merged);
      }
      drawings.push_back({"s", walk.bounds, width, std::move(walk.items)});
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  }
};

struct RecordingDevice {
  fz_device super;
  Recorder* recorder;
};

Recorder& recorder_of(fz_device* dev) { return *reinterpret_cast<RecordingDevice*>(dev)->recorder; }

// A failure or the end of the budget stops the run of the page. Both abort
// it: the interpreter passes an abort on, where it would carry on past other
// errors with records missing.
[[noreturn]] void stop(fz_context* ctx, const Recorder& recorder) {
  if (recorder.content.drawings_truncated) fz_throw(ctx, FZ_ERROR_ABORT, "drawing records past their bound");
  fz_throw(ctx, FZ_ERROR_ABORT, "recording a path failed");
}
void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
               const float*, float, fz_color_params) {
  if (!recorder_of(dev).add(ctx, path, ctm, nullptr)) stop(ctx, recorder_of(dev));
}
void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                 fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) {
  if (!recorder_of(dev).add(ctx, path, ctm, stroke)) stop(ctx, recorder_of(dev));
}
void fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix, float, fz_color_params) {
  recorder_of(dev).content.has_image_placements = true;
}
void fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix, fz_colorspace*, const float*, float,
                     fz_color_params) {
  recorder_of(dev).content.has_image_placements = true;
}

void drop_device(fz_context* ctx, fz_device* dev) { fz_drop_device(ctx, dev); }

}  // namespace

PageContent run_page_content(fz_context* ctx, fz_page* page, std::size_t max_items,
                             const std::shared_ptr<MemoryAccount>& account) {
  Recorder recorder(account);
  recorder.max_items = max_items;
  fz_device* dev = nullptr;
  guarded(ctx, [&] {
    auto* recording = fz_new_derived_device(ctx, RecordingDevice);
    recording->recorder = &recorder;
    recording->super.fill_path = fill_path;
    recording->super.stroke_path = stroke_path;
    recording->super.fill_image = fill_image;
    recording->super.fill_image_mask = fill_image_mask;
    dev = &recording->super;
  });
  Held<fz_device, drop_device> held(ctx, dev);
  try {
    guarded(ctx, [&] {
      fz_run_page(ctx, page, dev, fz_identity, nullptr);
      fz_close_device(ctx, dev);
    });
  } catch (const MupdfError&) {
    if (recorder.error) std::rethrow_exception(recorder.error);
    if (!recorder.content.drawings_truncated) throw;
  }
  if (recorder.error) std::rethrow_exception(recorder.error);
  recorder.content.memory_hold = recorder.charge.share();
  return std::move(recorder.content);
}

}  // namespace korvel::pdf::detail
