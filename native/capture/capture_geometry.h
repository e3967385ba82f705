// The pure rules of screen capture: which display to take, how large the image may be, and the
// drag model of the region-selection overlay. Coordinates are in points with the origin at the
// top-left corner of the whole desktop; a point is one X pixel, or `scale` of them on a scaled
// desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestro::native::capture {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // Left and top edges inside, right and bottom edges outside.
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

struct Monitor {
  Rect bounds;
  bool primary = false;
};

// The display under the pointer (the first that contains it), else the first primary display, else
// none. Without a pointer position the primary display is taken.
std::optional<std::size_t> choose_display(const std::vector<Monitor>& displays, std::optional<Point> pointer);

// The most pixels a capture is scaled up to: 4 x 1024 x 1024.
inline constexpr double kMaxPixels = 4'194'304;

struct OutputSize {
  double scale = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// A whole display of width x height points whose pixels are `pixel_scale` per point: the scale is
// lowered so that the image stays within kMaxPixels, but never below 1; the size is rounded to the
// nearest pixel.
OutputSize whole_display_size(double width, double height, double pixel_scale);

// A rectangle of width x height points at `scale` pixels per point, capped the same way; the size is
// rounded up.
OutputSize rectangle_size(double width, double height, double scale);

// The overlay's drag on one screen of `bounds` (in the screen's own coordinates): a press sets the
// anchor, a drag spans the anchor and the pointer clamped to the screen, and a release chooses the
// selection when it is at least kMinimumSelection points wide and high (otherwise the selection is
// cleared and the overlay stays).
class SelectionModel {
 public:
  static constexpr double kMinimumSelection = 4;

  explicit SelectionModel(Rect bounds) : bounds_(bounds) {}

  void press(Point p);
  void drag(Point p);
  // The chosen rectangle, or none when the overlay stays open.
  std::optional<Rect> release(Point p);
  const Rect& selection() const { return selection_; }

 private:
  Point clamp(Point p) const;

  Rect bounds_;
  Point anchor_;
  Rect selection_;
};

}  // namespace kestro::native::capture
