/*
 * Checks how a frame is planned from what changed on the screen, without grabbing any pixels.
 * Planning takes two steps: ChangedRows turns the display's changed rectangles into rows of the
 * frame, or gives no list where they cannot be used, and PlanFrame joins these with the rows of
 * the old and new cursor to choose a repeat, a held frame coded again, bands or the whole frame.
 * Every case starts from the same typical still frame and alters a few things, so the expected
 * plan follows from those alone. Rows count from the frame's top, and the bottom one is exclusive.
 */
#include "FramePlan.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using QVR_AVI::FramePlan;
using QVR_AVI::Rows;
using Kind = FramePlan::Kind;

// A cursor 4 wide and 6 high, whose 24 pixels are all opaque, with its hot spot at 1,2. At y = 50
// it covers desktop rows 48 to 54, which are rows 38 to 44 of a frame that starts at 10.
QVR_sCap::MouseCursor CursorAt(std::int32_t x, std::int32_t y) {
  return {display::CursorImage{4, 6, {1, 2}, std::vector<std::uint32_t>(24, 0xFFFFFFFF)},
          {x, y},
          {0, 0, 640, 480}};
}

// A 100-row frame of a schedule at 20,10 on a 640x480 desktop whose last frame, from the same
// place, showed the cursor at 50,50 (rows 38 to 44 of the frame), key frames every 10 frames.
QVR_AVI::FrameScene Typical() {
  QVR_AVI::FrameScene scene;
  // An empty list says that nothing changed; no list at all says that the display cannot tell, and
  // leads to a whole frame.
  scene.changes.emplace();
  scene.origin = {20, 10};
  scene.width = 200;
  scene.height = 100;
  scene.desktop = {0, 0, 640, 480};
  scene.withCursor = true;
  scene.repeats = true;
  scene.inPlace = true;
  // With the last key frame at 0 and one due every 10, position 10 is the first to need one; 5
  // leaves room on both sides.
  scene.position = 5;
  scene.lastKey = 0;
  scene.keyFrameEvery = 10;
  return scene;
}

// Origin and desktop equal those of Typical. If they drifted apart, cases meant to give repeats or
// bands would come out whole, as the moved window does.
std::optional<QVR_AVI::Shown> LastFrame() {
  return QVR_AVI::Shown{{20, 10}, {0, 0, 640, 480}, true, CursorAt(50, 50)};
}

// One-row changes at rows 0, 20, 40 ... of a 200-row frame.
void Spread(QVR_AVI::FrameScene& scene, int bands) {
  // Nine bands reach down to row 161, beyond the usual 100 rows. At 200 rows they are also far
  // below half the frame, so their number alone decides.
  scene.height = 200;
  scene.changes.emplace();
  for (int k = 0; k < bands; ++k)
    scene.changes->push_back({20, 10 + 20 * k, 21, 11 + 20 * k});
}

// Keeps no list ("none") apart from an empty one (""), as the two mean different things to the
// planner. Each range ends with a space, which the expected strings must have too.
std::string Text(const std::optional<std::vector<Rows>>& rows) {
  if (!rows)
    return "none";
  std::string text;
  for (const Rows& r : *rows)
    text += std::to_string(r.top) + "-" + std::to_string(r.bottom) + " ";
  return text;
}

TEST(FramePlan, DecidesRepeatsKeyFramesAndBands) {
  using Scene = QVR_AVI::FrameScene;
  using Last = std::optional<QVR_AVI::Shown>;
  using Cursor = std::optional<QVR_sCap::MouseCursor>;
  struct Case {
    const char* name;
    // Gets fresh copies for each case, so no case sees what another changed.
    std::function<void(Scene&, Last&, Cursor&)> change; // from the typical frame
    Kind kind;
    bool key;
    std::string changed; // what the first step grabs
    std::string bands;   // the plan's bands, for Bands
  } cases[] = {
      {"still frame", [](Scene&, Last&, Cursor&) {}, Kind::Repeat, false, "", ""},
      {"key due on a still frame", [](Scene& s, Last&, Cursor&) { s.position = 10; }, Kind::Held,
       true, "", ""},
      {"key frame not yet due", [](Scene& s, Last&, Cursor&) { s.position = 9; }, Kind::Repeat,
       false, "", ""},
      {"first frame", [](Scene& s, Last& l, Cursor&) { s.position = 0, s.lastKey = -1, l.reset(); },
       Kind::Whole, true, "none", ""},
      // Rows 38-44 where it was, 58-64 where it is: one band, as they lie within the gap.
      {"cursor moved only", [](Scene&, Last&, Cursor& c) { c = CursorAt(50, 70); }, Kind::Bands,
       false, "", "38-64 "},
      {"cursor gone", [](Scene&, Last&, Cursor& c) { c.reset(); }, Kind::Bands, false, "",
       "38-44 "},
      {"damage outside the area",
       [](Scene& s, Last&, Cursor&) {
         // The frame covers columns 20 to 220 and desktop rows 10 to 110: the first rectangle lies
         // to its right, the second below it.
         s.changes = std::vector<TRect>{{300, 10, 310, 20}, {20, 200, 30, 210}};
       },
       Kind::Repeat, false, "", ""},
      {"damage in two bands, the moved cursor joining the first",
       [](Scene& s, Last&, Cursor& c) {
         // The damage gives rows 30-35 and 80-85. The cursor adds 38-44, where it was, and 28-34,
         // where it is; the three upper ranges overlap or lie close enough to merge into 28-44,
         // while 80-85 stays apart.
         s.changes = std::vector<TRect>{{30, 40, 40, 45}, {0, 90, 700, 95}};
         c = CursorAt(50, 40);
       },
       Kind::Bands, false, "30-35 80-85 ", "28-44 80-85 "},
      {"damage clipped at the frame's edges",
       [](Scene& s, Last&, Cursor&) {
         // Desktop rows 0 to 15 are rows -10 to 5 of the frame, cut to 0-5.
         s.changes = std::vector<TRect>{{0, 0, 30, 15}};
       },
       Kind::Bands, false, "0-5 ", "0-5 "},
      {"more than half the rows: whole",
       [](Scene& s, Last&, Cursor&) {
         // 51 of 100 rows. The limit is passed already in the first step, which then gives no
         // list; one row less, in the next case, still makes a band.
         s.changes = std::vector<TRect>{{20, 10, 21, 61}};
       },
       Kind::Whole, false, "none", ""},
      {"exactly half the rows: bands",
       [](Scene& s, Last&, Cursor&) {
         s.changes = std::vector<TRect>{{20, 10, 21, 60}};
       },
       Kind::Bands, false, "0-50 ", "0-50 "},
      // Rows 0, 20, 40 ... of a 200-row frame: too far apart to merge.
      {"eight bands", [](Scene& s, Last&, Cursor&) { Spread(s, 8); }, Kind::Bands, false,
       "0-1 20-21 40-41 60-61 80-81 100-101 120-121 140-141 ",
       "0-1 20-21 40-41 60-61 80-81 100-101 120-121 140-141 "},
      {"nine bands: whole", [](Scene& s, Last&, Cursor&) { Spread(s, 9); }, Kind::Whole, false,
       "none", ""},
      {"the cursor's rows push the bands past the limit",
       [](Scene& s, Last&, Cursor& c) {
         // The first step accepts these 45 rows. The old cursor lies within them, but the new one
         // adds rows 78-84, and 51 of 100 is more than half.
         s.changes = std::vector<TRect>{{20, 10, 21, 55}};
         c = CursorAt(50, 90);
       },
       Kind::Whole, false, "0-45 ", ""},
      {"palettized display",
       [](Scene& s, Last&, Cursor&) {
         // Here the first step gives no list even when nothing changed, as the next case shows, so
         // PlanFrame has to find out by itself that a still frame can be repeated.
         s.palettized = true;
         s.changes = std::vector<TRect>{{30, 40, 40, 45}};
       },
       Kind::Whole, false, "none", ""},
      {"palettized and still", [](Scene& s, Last&, Cursor&) { s.palettized = true; }, Kind::Repeat,
       false, "none", ""},
      {"moved window",
       [](Scene& s, Last&, Cursor&) {
         // The list of changes is empty, but the rows held from the last frame show another place,
         // so they cannot be kept.
         s.origin = {25, 10};
       },
       Kind::Whole, false, "none", ""},
      {"display that cannot tell what changed", [](Scene& s, Last&, Cursor&) { s.changes.reset(); },
       Kind::Whole, false, "none", ""},
      {"frames as they come (no repeats)", [](Scene& s, Last&, Cursor&) { s.repeats = false; },
       Kind::Whole, false, "none", ""},
      {"the frame partly off the desktop",
       [](Scene& s, Last&, Cursor&) {
         // The same small change would make one band if the frame lay wholly on the desktop.
         s.inPlace = false;
         s.changes = std::vector<TRect>{{30, 40, 40, 45}};
       },
       Kind::Whole, false, "none", ""},
      {"cursor no longer recorded", [](Scene& s, Last&, Cursor&) { s.withCursor = false; },
       Kind::Whole, false, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVR_AVI::FrameScene scene = Typical();
    std::optional<QVR_AVI::Shown> last = LastFrame();
    std::optional<QVR_sCap::MouseCursor> cursor = CursorAt(50, 50);
    c.change(scene, last, cursor);
    // A cursor that is not recorded must not reach the planner either. Unlike the cursor that is
    // gone, which costs only its old rows, this changes what is recorded and takes a whole frame.
    if (!scene.withCursor)
      cursor.reset();
    const auto changed = QVR_AVI::ChangedRows(scene, last);
    EXPECT_EQ(Text(changed), c.changed);
    // Uses the list from the first step on the same scene and last frame; the two calls have to
    // agree on these.
    const FramePlan plan = QVR_AVI::PlanFrame(scene, last, changed, cursor);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.key, c.key);
    EXPECT_EQ(Text(plan.bands), c.bands);
  }
}

// The second step grabs the cursor's rows where it was and where it is, in the frame's rows;
// none of them when it stayed, since the held rows show it already.
TEST(FramePlan, GrabsTheCursorsRowsWhereItWasAndWhereItIs) {
  const QVR_AVI::FrameScene scene = Typical();
  const auto last = LastFrame();
  const auto changed = QVR_AVI::ChangedRows(scene, last);
  // Unlike the plan's bands, which join these two ranges into 38-64, cursorRows keeps them apart.
  EXPECT_EQ(Text(QVR_AVI::PlanFrame(scene, last, changed, CursorAt(50, 70)).cursorRows),
            "38-44 58-64 ");
  // At y = 107 the cursor would cover rows 95 to 101, and the frame ends at 100.
  EXPECT_EQ(Text(QVR_AVI::PlanFrame(scene, last, changed, CursorAt(50, 107)).cursorRows),
            "38-44 95-100 ");
  // Without a change this would be a repeat and would grab nothing anyway. Rows 30-35 make it a
  // plan of bands, so the empty result comes from the cursor having stayed.
  QVR_AVI::FrameScene changing = scene;
  changing.changes = std::vector<TRect>{{30, 40, 40, 45}};
  EXPECT_EQ(Text(QVR_AVI::PlanFrame(changing, last, QVR_AVI::ChangedRows(changing, last),
                                    CursorAt(50, 50))
                     .cursorRows),
            "");
}

} // namespace
