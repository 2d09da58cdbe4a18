/*
 * Reads the pointer and then the cursor from the current display and flattens both into one
 * string, so a caller can spot a change by comparing strings.
 */
#include "CursorReport.h"

#include "display/Display.h"

#include <algorithm>

std::string DescribeCursor() {
  display::Display& screen = display::Current();
  const TPoint pointer = screen.PointerPosition();
  const auto cursor = screen.Cursor();
  if (!cursor)
    return "no cursor";
  // Whole ARGB values are compared, so black with partial alpha doesn't count.
  const auto black = std::count(cursor->argb.begin(), cursor->argb.end(), 0xFF000000u);
  return "cursor " + std::to_string(cursor->width) + "x" + std::to_string(cursor->height) +
         " hot " + std::to_string(cursor->hotSpot.X) + "," + std::to_string(cursor->hotSpot.Y) +
         " pointer " + std::to_string(pointer.X) + "," + std::to_string(pointer.Y) +
         " opaque-black " + std::to_string(black);
}
