// The first size of a desktop window on the screen it opens on.
#pragma once

#include <algorithm>

namespace velkor::console {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct FittedWindowSize {
  WindowSize size;
  WindowSize minimum;
  bool operator==(const FittedWindowSize&) const = default;
};

// A window's first size and minimum size on a screen whose work area (the screen less its
// panels and docks) is `work_area`: the size asked for, no larger than the work area, and the
// minimum no larger than that, so that the whole window, its foot included, is on the screen. A
// work area without width or height (not known) changes nothing.
inline FittedWindowSize fit_into_work_area(WindowSize wanted, WindowSize minimum,
                                           WindowSize work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return {wanted, minimum};
  const WindowSize size{std::min(wanted.width, work_area.width),
                        std::min(wanted.height, work_area.height)};
  return {size, {std::min(minimum.width, size.width), std::min(minimum.height, size.height)}};
}

}  // namespace velkor::console
