// One frame's decisions, made from what the display reported and what the holder shows, asking
// the display nothing: whether the frame repeats the one before, whether it is a key frame, and
// which of its rows are grabbed anew. The plan comes in two steps, so that the rows the display
// says changed are grabbed before the cursor is asked for and the display answers both at once.
#pragma once

#include "QVR_sCap.h"
#include "win32/Windows.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace QVR_AVI {

// Rows [top, bottom) of a frame, counted from its top.
struct Rows {
  std::int32_t top;
  std::int32_t bottom;
  bool operator==(const Rows&) const = default;
};

// What a frame showed, for telling whether the next one would show the same.
struct Shown {
  TPoint origin;
  TRect desktop;
  bool withCursor = false;
  std::optional<QVR_sCap::MouseCursor> cursor;
};

// What the next frame is taken from.
struct FrameScene {
  // The parts of the screen that changed since the last frame; nothing where the display cannot
  // tell, so that any part may have.
  std::optional<std::vector<TRect>> changes;
  // The frame's top-left corner on the screen, its size (the holder's), and the desktop around it.
  TPoint origin;
  std::int32_t width = 0;
  std::int32_t height = 0;
  TRect desktop;
  bool withCursor = false;
  // Frames on a schedule repeat what did not change; frames taken as fast as they come are
  // pictures taken one after another, each grabbed whole (a still screen would give them without
  // end).
  bool repeats = false;
  // A palette can change every pixel's colour where no pixel changed.
  bool palettized = false;
  // Whether the display can grab the frame straight into the holder, where rows can be kept.
  bool inPlace = false;
  // The key-frame rule: the frame's position, the last key frame's (-1 before any), and the
  // longest distance between key frames.
  std::int64_t position = 0;
  std::int64_t lastKey = -1;
  std::int64_t keyFrameEvery = 0;
};

struct FramePlan {
  enum class Kind {
    Repeat, // the held picture again, neither grabbed nor coded
    Held,   // the held picture coded again: a still frame that is due a key frame
    Bands,  // the rows in `bands` grabbed anew, the others kept from the frame before
    Whole,  // grabbed whole
  };
  Kind kind = Kind::Whole;
  bool key = false; // a key frame is due
  // For Bands: the rows the cursor covers where it was and where it is, still to be grabbed (the
  // changed ones were grabbed in the first step), and every band that differs from the frame
  // before, top to bottom.
  std::vector<Rows> cursorRows;
  std::vector<Rows> bands;
};

// Changed rows this close together are grabbed as one band: a request costs more than the rows.
inline constexpr std::int32_t kBandGap = 16;
// A frame changed in more bands, or in more than this share of its rows, is grabbed whole.
inline constexpr std::size_t kMostBands = 8;
inline constexpr std::int32_t kMostRowsPercent = 50;

// The first step: the changed rows of the frame, merged into bands, to be grabbed before the
// cursor is asked for. Nothing when the frame is not grabbed in rows (it is grabbed whole, or it
// repeats the last and the held picture cannot keep rows), also when so many rows changed that
// grabbing it whole costs as little.
std::optional<std::vector<Rows>> ChangedRows(const FrameScene& scene,
                                             const std::optional<Shown>& last);

// The second step, once the cursor is known: `changed` is what the first step gave.
FramePlan PlanFrame(const FrameScene& scene, const std::optional<Shown>& last,
                    const std::optional<std::vector<Rows>>& changed,
                    const std::optional<QVR_sCap::MouseCursor>& cursor);

} // namespace QVR_AVI
