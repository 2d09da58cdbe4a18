#include "FramePlan.h"

#include "avifile/KeyFrames.h"

#include <algorithm>

namespace QVR_AVI {

namespace {

bool SameCursor(const std::optional<QVR_sCap::MouseCursor>& a,
                const std::optional<QVR_sCap::MouseCursor>& b) {
  if (!a || !b)
    return !a && !b;
  return a->pointer.X == b->pointer.X && a->pointer.Y == b->pointer.Y &&
         a->image.hotSpot.X == b->image.hotSpot.X && a->image.hotSpot.Y == b->image.hotSpot.Y &&
         a->image.width == b->image.width && a->image.argb == b->image.argb;
}

bool Touches(const std::vector<TRect>& changes, const TRect& area) {
  return std::any_of(changes.begin(), changes.end(), [&](const TRect& r) {
    return r.Left < area.Right && area.Left < r.Right && r.Top < area.Bottom && area.Top < r.Bottom;
  });
}

// Adds the rows of the frame at `origin` (of `height` rows) that lie on the screen's rows
// [top, bottom), if any.
void AddRows(std::vector<Rows>& rows, std::int32_t top, std::int32_t bottom, TPoint origin,
             std::int32_t height) {
  top = std::clamp(top - origin.Y, 0, height);
  bottom = std::clamp(bottom - origin.Y, 0, height);
  if (bottom > top)
    rows.push_back({top, bottom});
}

// The rows merged into bands, top to bottom; nothing when grabbing the whole frame of `height`
// rows costs as little.
std::optional<std::vector<Rows>> Bands(std::vector<Rows> rows, std::int32_t height) {
  std::sort(rows.begin(), rows.end(), [](Rows a, Rows b) { return a.top < b.top; });
  std::vector<Rows> bands;
  std::int32_t total = 0;
  for (const Rows& r : rows) {
    if (!bands.empty() && r.top <= bands.back().bottom + kBandGap)
      bands.back().bottom = std::max(bands.back().bottom, r.bottom);
    else
      bands.push_back(r);
  }
  for (const Rows& b : bands)
    total += b.bottom - b.top;
  if (bands.size() > kMostBands ||
      std::int64_t(total) * 100 > std::int64_t(height) * kMostRowsPercent)
    return std::nullopt;
  return bands;
}

// The rows of the frame at `origin` that the cursor covers where it was and where it is; none
// when it stayed as it was, since the held picture's rows have it already.
std::vector<Rows> CursorRows(const std::optional<QVR_sCap::MouseCursor>& before,
                             const std::optional<QVR_sCap::MouseCursor>& now, TPoint origin,
                             std::int32_t height) {
  std::vector<Rows> rows;
  if (!SameCursor(before, now))
    for (const auto* cursor : {&before, &now})
      if (*cursor) {
        const std::int32_t top = (*cursor)->pointer.Y - (*cursor)->image.hotSpot.Y;
        AddRows(rows, top, top + (*cursor)->image.height, origin, height);
      }
  return rows;
}

// The held picture is the last frame's from the same place, and the display says what changed.
bool SamePlace(const FrameScene& scene, const std::optional<Shown>& last) {
  return last && scene.changes && last->origin == scene.origin && last->desktop == scene.desktop &&
         last->withCursor == scene.withCursor;
}

} // namespace

std::optional<std::vector<Rows>> ChangedRows(const FrameScene& scene,
                                             const std::optional<Shown>& last) {
  if (!scene.repeats || !SamePlace(scene, last) || scene.palettized || !scene.inPlace)
    return std::nullopt;
  std::vector<Rows> rows;
  for (const TRect& r : *scene.changes)
    if (r.Left < scene.origin.X + scene.width && scene.origin.X < r.Right)
      AddRows(rows, r.Top, r.Bottom, scene.origin, scene.height);
  return Bands(std::move(rows), scene.height);
}

FramePlan PlanFrame(const FrameScene& scene, const std::optional<Shown>& last,
                    const std::optional<std::vector<Rows>>& changed,
                    const std::optional<QVR_sCap::MouseCursor>& cursor) {
  FramePlan plan;
  plan.key = avifile::KeyFrameDue(scene.position, scene.lastKey, scene.keyFrameEvery);
  const TRect area{scene.origin.X, scene.origin.Y, scene.origin.X + scene.width,
                   scene.origin.Y + scene.height};
  const bool still = scene.repeats && SamePlace(scene, last) && !Touches(*scene.changes, area) &&
                     SameCursor(last->cursor, cursor);
  if (still) {
    // Whether this is the recording's last frame shows only once another follows or none does:
    // the recorder holds a repeat back until then.
    plan.kind =
        avifile::RepeatAsPicture(plan.key, false) ? FramePlan::Kind::Held : FramePlan::Kind::Repeat;
    return plan;
  }
  if (changed) {
    // The cursor's rows, where it moved or changed, join the changed ones. The rows their bands
    // take in between hold neither cursor and did not change.
    plan.cursorRows = CursorRows(last->cursor, cursor, scene.origin, scene.height);
    std::vector<Rows> all = *changed;
    all.insert(all.end(), plan.cursorRows.begin(), plan.cursorRows.end());
    if (auto bands = Bands(std::move(all), scene.height)) {
      plan.kind = FramePlan::Kind::Bands;
      plan.bands = std::move(*bands);
      return plan;
    }
    plan.cursorRows.clear();
  }
  plan.kind = FramePlan::Kind::Whole;
  return plan;
}

} // namespace QVR_AVI
