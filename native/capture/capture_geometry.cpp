/*
 * Works out which display to capture, how large the image may be, and the rectangle a drag spans.
 * Both size functions take their scale from capped_scale and differ only in how they round. In the
 * drag model press must come first, because drag and release measure from the anchor it stores.
 */
#include "native/capture/capture_geometry.h"

#include <algorithm>
#include <cmath>

namespace kestro::native::capture {

std::optional<std::size_t> choose_display(const std::vector<Monitor>& displays, std::optional<Point> pointer) {
  if (pointer) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].bounds.contains(*pointer)) return i;
    }
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].primary) return i;
  }
  return std::nullopt;
}

namespace {

// The scale lowered so that scale^2 x area stays within the cap, never below 1.
double capped_scale(double scale, double area) {
  scale = std::max(1.0, scale);
  // For example, 1920 x 1080 points at scale 2 would be 8,294,400 pixels, so the scale drops to
  // sqrt(4194304 / 2073600), about 1.42.
  if (area > 0 && scale * scale * area > kMaxPixels) scale = std::max(1.0, std::sqrt(kMaxPixels / area));
  return scale;
}

}  // namespace

OutputSize whole_display_size(double width, double height, double pixel_scale) {
  const double scale = capped_scale(pixel_scale, width * height);
  return {scale, std::llround(width * scale), std::llround(height * scale)};
}

OutputSize rectangle_size(double width, double height, double scale) {
  scale = capped_scale(scale, width * height);
  return {scale, static_cast<std::int64_t>(std::ceil(width * scale)),
          static_cast<std::int64_t>(std::ceil(height * scale))};
}

Point SelectionModel::clamp(Point p) const {
  // The far edges count as inside here, unlike in Rect::contains, so a drag can span the full
  // width and height.
  return {std::clamp(p.x, bounds_.x, bounds_.x + bounds_.width), std::clamp(p.y, bounds_.y, bounds_.y + bounds_.height)};
}

void SelectionModel::press(Point p) {
  anchor_ = clamp(p);
  selection_ = {};
}

void SelectionModel::drag(Point p) {
  const Point q = clamp(p);
  // Works for a drag in either direction: from (10, 10) to (4, 30) gives x 4, y 10, width 6,
  // height 20.
  selection_ = {std::min(anchor_.x, q.x), std::min(anchor_.y, q.y), std::abs(q.x - anchor_.x), std::abs(q.y - anchor_.y)};
}

std::optional<Rect> SelectionModel::release(Point p) {
  drag(p);
  if (selection_.width < kMinimumSelection || selection_.height < kMinimumSelection) {
    selection_ = {};
    return std::nullopt;
  }
  return selection_;
}

}  // namespace kestro::native::capture
