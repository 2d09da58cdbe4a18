// The forms layer on a real X server with a window manager: the loop, the geometry the grabs
// read, form files, and the compression-options dialog driven by xdotool.
#include "forms/Forms.h"

#include "Process.h"
#include "QVR_sCap.h"
#include "XClient.h"
#include "Xvfb.h"
#include "forms/SaveOptionsDialog.h"
#include "vcl/FormFiles.h"
#include "vcl/MessageQueue.h"

#include <FL/Fl.H>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Packs four characters with the first in the lowest byte, so "msvc" gives 0x6376736D. The array
// of 5 admits only literals of four characters and the terminator, and the casts to an unsigned
// byte keep a negative `char` from spreading into the higher bytes.
constexpr FOURCC Code(const char (&text)[5]) {
  return FOURCC(std::uint8_t(text[0])) | FOURCC(std::uint8_t(text[1])) << 8 |
         FOURCC(std::uint8_t(text[2])) << 16 | FOURCC(std::uint8_t(text[3])) << 24;
}

class TTestForm : public forms::TForm {
  VCL_CLASS(TTestForm)

  using TForm::TForm;
  // Set by the form loader through the `Field` entry below, which ties the object named Button1 in
  // the form file to this member.
  forms::TButton* Button1 = nullptr;
};

const vcl::TClass& TTestForm::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TTestForm, forms::TForm>("TTestForm")
                                     .Field("Button1", &TTestForm::Button1);
  return cls;
}

// Records the order of the clicks in one string. The handlers are found by name: "OnClick =
// FirstClick" in a form file is resolved through the `Method` entries of the class.
class TKeysForm : public forms::TForm {
  VCL_CLASS(TKeysForm)

  using TForm::TForm;
  forms::TButton* First = nullptr;
  forms::TButton* Second = nullptr;
  std::string clicked;
  void FirstClick(vcl::TObject*) { clicked += "First "; }
  void SecondClick(vcl::TObject*) { clicked += "Second "; }
};

const vcl::TClass& TKeysForm::StaticClass() {
  using T = TKeysForm;
  static const vcl::TClass cls = vcl::TClass::Define<T, forms::TForm>("TKeysForm")
                                     .Field("First", &T::First)
                                     .Field("Second", &T::Second)
                                     .Method("FirstClick", &T::FirstClick)
                                     .Method("SecondClick", &T::SecondClick);
  return cls;
}

class TBrokenForm : public forms::TForm {
  VCL_CLASS(TBrokenForm)

  using TForm::TForm;
};

// Registers no fields or methods, because its form file holds only properties of the form itself.
const vcl::TClass& TBrokenForm::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TBrokenForm, forms::TForm>("TBrokenForm");
  return cls;
}

// Returns the rest of the line after the label, leading blanks included, which `std::stoi` skips.
// A missing label gives an empty string, on which `std::stoi` throws. On a last line without a
// line break the length becomes very large and `substr` stops at the end of the text.
std::string Field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos)
    return "";
  return text.substr(at + label.size(), text.find('\n', at) - at - label.size());
}

// One X server and window manager for the process: FLTK keeps its display connection open
// until the program ends, so the server must outlive the Application object (made later, so
// destroyed first).
struct Desktop {
  // The members are built before this body runs, in the order declared: the server first, then the
  // window manager that needs its address. They are destroyed in reverse, so the window manager
  // goes before its server.
  Desktop() {
    // Set before the loop below, as `xprop` is started without an environment of its own. FLTK in
    // this process finds the server the same way.
    setenv("DISPLAY", xvfb.Name().c_str(), 1);
    for (int i = 0;
         i < 200 &&
         qvrtest::Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") ==
             std::string::npos;
         ++i)
      std::this_thread::sleep_for(50ms);
    // Openbox announces itself before it has finished starting; a window mapped in that moment
    // can stay unmanaged and unmapped.
    std::this_thread::sleep_for(500ms);
  }
  qvrtest::Xvfb xvfb{640, 480, 24};
  qvrtest::Child wm{{"openbox", "--sm-disable"}, {xvfb.Env()}};
};

class Forms : public testing::Test {
protected:
  // Calling `Shared` in the initialiser starts the desktop before `Initialize` runs, so the
  // display is there by then. TButton is registered because the form files name it.
  Forms() : xvfb_(Shared().xvfb) {
    forms::Application().Initialize();
    vcl::RegisterClasses({&forms::TButton::StaticClass()});
  }

  static Desktop& Shared() {
    // Built on the first call and kept for the whole process, so all the tests in this fixture
    // share one screen.
    static Desktop desktop;
    return desktop;
  }

  qvrtest::ProcessResult X(const std::vector<std::string>& argv) {
    return qvrtest::Run(argv, {xvfb_.Env()});
  }

  // Runs `script` (xdotool and friends) beside the main thread, once a window of that title shows.
  std::thread Drive(const std::string& title, const std::string& script) {
    // Title and script are captured by value, since callers pass temporaries that are gone before
    // the thread uses them. The title is anchored at both ends so that no longer title matches.
    // The caller must join the thread.
    return std::thread([this, title, script] {
      X({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
      // A visible window may not have the keyboard focus yet, and keys sent too early would be
      // lost.
      std::this_thread::sleep_for(200ms);
      X({"bash", "-c", script});
    });
  }

  qvrtest::Xvfb& xvfb_;
};

TEST_F(Forms, LoopRunsQueuedCallsWithNoWindowShownAndNoneAfterTerminate) {
  std::atomic<int> ran{0};
  bool lateCallRan = false;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      // The pauses spread the calls out, so the loop has to wake for each one instead of finding
      // them all waiting.
      std::this_thread::sleep_for(20ms);
      vcl::Application().Post([&] { ++ran; });
    }
    vcl::Application().Post([&] {
      // Queued while the "handler" runs; the loop must end before them.
      vcl::Application().Post([&] { lateCallRan = true; });
      forms::Application().Terminate();
    });
  });
  // Runs on the main thread while the poster is still at work, and returns once the last posted
  // call has asked it to stop.
  forms::Application().Run();
  poster.join();
  EXPECT_EQ(ran, 5);
  EXPECT_FALSE(lateCallRan);
}

TEST_F(Forms, FormFileFaultsNameTheirLine) {
  // The fault is in the third line of the text, counting the object header as the first, and that
  // number must be in the message.
  forms::RegisterFormFile("TBrokenForm", "object Broken: TBrokenForm\n"
                                         "  Caption = 'ok'\n"
                                         "  ClientWidth = 'not a number'\n"
                                         "end\n");
  TBrokenForm* form = nullptr;
  try {
    forms::Application().CreateForm(form);
    // Reached only if the form was created without an exception.
    FAIL() << "a broken form file was read";
  } catch (const vcl::EReadError& error) {
    EXPECT_NE(std::strstr(error.what(), "Line 3:"), nullptr) << error.what();
  }
  // A form that failed to load must not be left behind as the main form.
  EXPECT_EQ(forms::Application().MainForm(), nullptr);
}

TEST_F(Forms, ControlsReportWhereTheScreenShowsThem) {
  forms::RegisterFormFile("TTestForm", "object TestForm: TTestForm\n"
                                       "  Caption = 'Geometry'\n"
                                       "  ClientWidth = 200\n"
                                       "  ClientHeight = 100\n"
                                       "  Position = poScreenCenter\n"
                                       "  Visible = True\n"
                                       "  object Button1: TButton\n"
                                       "    Left = 30\n"
                                       "    Top = 20\n"
                                       "    Width = 90\n"
                                       "    Height = 30\n"
                                       "    Caption = '&Go'\n"
                                       "  end\n"
                                       "end\n");
  TTestForm* form = nullptr;
  forms::Application().CreateForm(form);
  ASSERT_NE(form->Button1, nullptr);
  // Let the window manager place and frame the window.
  for (int i = 0; i < 20; ++i) {
    Fl::wait(0.05);
  }
  // The expected position comes from `xwininfo`, so the form's own idea of its origin is checked
  // against the server's.
  const std::string info = X({"xwininfo", "-name", "Geometry"}).out;
  const TPoint origin{std::stoi(Field(info, "Absolute upper-left X:")),
                      std::stoi(Field(info, "Absolute upper-left Y:"))};
  EXPECT_EQ(form->ClientOrigin(), origin);
  EXPECT_EQ(form->ClientWidth(), 200);
  EXPECT_EQ(form->ClientHeight(), 100);
  // Centring is checked across only: a client area 200 wide on a screen 640 wide starts at 220.
  EXPECT_EQ(origin.X, (640 - 200) / 2);
  // The button's place on the screen is the client origin plus its Left of 30 and Top of 20.
  EXPECT_EQ(form->Button1->ClientToScreen({0, 0}), (TPoint{origin.X + 30, origin.Y + 20}));
  EXPECT_EQ(form->Button1->Parent(), form);

  // A separate connection reads the same rectangle from the server, to be compared with the grab
  // pixel by pixel.
  qvrtest::XClient x(xvfb_.Name());
  const auto grab = QVR_sCap::CaptureControlImage(*form->Button1);
  ASSERT_EQ(grab->Width(), 90);
  ASSERT_EQ(grab->Height(), 30);
  const auto pixels = x.GetPixels(origin.X + 30, origin.Y + 20, 90, 30);
  ASSERT_EQ(grab->Format().bitsPerPixel, 32);
  for (int y = 0; y < 30; ++y) {
    std::vector<std::uint32_t> row(90);
    std::memcpy(row.data(), grab->ScanLine(y), row.size() * 4);
    for (int k = 0; k < 90; ++k)
      ASSERT_EQ(row[std::size_t(k)] & 0xFFFFFF, pixels[std::size_t(y) * 90 + k] & 0xFFFFFF)
          << "at " << k << "," << y;
  }
  EXPECT_NE(form->Handle(), 0u);
  const auto window = QVR_sCap::CaptureWindowImage(form->Handle());
  // Only lower bounds, since the grabbed window may be larger than its client area.
  EXPECT_GE(window->Width(), 200);
  EXPECT_GE(window->Height(), 100);
}

TEST_F(Forms, KeysFollowTheTabOrderAndTheAccelerators) {
  // Created in one order, tabbed through in the other.
  forms::RegisterFormFile("TKeysForm", "object KeysForm: TKeysForm\n"
                                       "  Caption = 'Keys'\n"
                                       "  ClientWidth = 200\n"
                                       "  ClientHeight = 80\n"
                                       "  Visible = True\n"
                                       "  object First: TButton\n"
                                       "    Left = 10\n"
                                       "    Top = 10\n"
                                       "    Caption = '&First'\n"
                                       "    TabOrder = 1\n"
                                       "    OnClick = FirstClick\n"
                                       "  end\n"
                                       "  object Second: TButton\n"
                                       "    Left = 100\n"
                                       "    Top = 10\n"
                                       "    Caption = '&Second'\n"
                                       "    TabOrder = 0\n"
                                       "    OnClick = SecondClick\n"
                                       "  end\n"
                                       "end\n");
  TKeysForm* form = nullptr;
  forms::Application().CreateForm(form);
  // Keys go from a thread while the main thread keeps FLTK answering.
  const auto keys = [&](const std::string& script) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      X({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Keys$"});
      X({"bash", "-c", "sleep 0.3; " + script + "; sleep 0.3"});
      done = true;
    });
    // The main thread has to keep serving FLTK here, as the keys are handled inside `Fl::wait`.
    // `done` is atomic because the driver sets it.
    while (!done)
      Fl::wait(0.05);
    driver.join();
  };
  // Second has TabOrder 0 and so holds the focus at the start, although First was created earlier.
  // One Tab moves it to First.
  keys("xdotool key Tab");
  EXPECT_EQ(Fl::focus(), &form->First->Widget()) << "Tab from Second, first in the tab order";
  // Alt+F clicks First and Alt+S clicks Second. The plain "s" clicks Second again, so with a
  // button focused the accelerator also works without Alt.
  keys("xdotool key alt+f alt+s s");
  EXPECT_EQ(form->clicked, "First Second Second ");
}

// A form's hint shows just below the pointer, over the button below the one pointed at; a click
// there goes through the hint to that button, the first time.
TEST_F(Forms, AClickOnAHintGoesToTheButtonUnderIt) {
  // The class name was registered by the test before with another text. The driver waits for the
  // title "Hinted", so this text must be the one used.
  forms::RegisterFormFile("TKeysForm", "object KeysForm: TKeysForm\n"
                                       "  Caption = 'Hinted'\n"
                                       "  ClientWidth = 200\n"
                                       "  ClientHeight = 80\n"
                                       "  Hint = 'A hint wide enough to lie over the buttons'\n"
                                       "  ShowHint = True\n"
                                       "  Visible = True\n"
                                       "  object First: TButton\n"
                                       "    Left = 10\n"
                                       "    Top = 10\n"
                                       "    Caption = 'First'\n"
                                       "    OnClick = FirstClick\n"
                                       "  end\n"
                                       "  object Second: TButton\n"
                                       "    Left = 10\n"
                                       "    Top = 40\n"
                                       "    Caption = 'Second'\n"
                                       "    OnClick = SecondClick\n"
                                       "  end\n"
                                       "end\n");
  forms::Application().SetShowHint(true);
  TKeysForm* form = nullptr;
  forms::Application().CreateForm(form);
  std::atomic<bool> done{false};
  std::thread driver([&] {
    X({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Hinted$"});
    // Asked for only once the window is visible, because the window manager decides where it goes.
    // The point (20, 12) lies inside each button.
    const TPoint first = form->First->ClientToScreen({20, 12});
    const TPoint second = form->Second->ClientToScreen({20, 12});
    // Resting on First until its hint shows, then one click on Second.
    X({"bash", "-c",
       "xdotool mousemove " + std::to_string(first.X) + " " + std::to_string(first.Y) +
           "; sleep 2; xdotool mousemove " + std::to_string(second.X) + " " +
           std::to_string(second.Y) + "; sleep 0.3; xdotool click 1; sleep 0.3"});
    done = true;
  });
  while (!done)
    Fl::wait(0.05);
  driver.join();
  EXPECT_EQ(form->clicked, "Second ");
  // The application object outlives this test, so the form is hidden and hints are switched off
  // again for the tests that follow.
  form->Hide();
  forms::Application().SetShowHint(false);
}

// One way of leaving the options dialog, with the answer expected from it.
struct DialogCase {
  const char* name;
  const char* keys; // after changing the codec and the key-frame interval
  bool confirmed;
};

// A box asked for by a queued call while another box is open shows on top of it at once: the
// outer box cannot close before the queued call returns. Each Return closes the top one.
TEST_F(Forms, MessageFromAQueuedCallWhileABoxIsOpenShowsOnTop) {
  // The message boxes take this as their window title, and the driver looks for it.
  forms::Application().SetTitle("Boxes");
  std::vector<std::string> closed;
  // Nothing serves the queue yet; the call runs only once the outer box below has started its own
  // loop.
  vcl::Application().Post([&] {
    forms::ShowMessage("inner");
    closed.push_back("inner");
  });
  std::thread driver([this] {
    // Waits up to a hundred rounds for two matching windows, one line of output each. Keys sent
    // while only one box is open would close the wrong one.
    for (int k = 0; k < 100; ++k) {
      auto r = X({"xdotool", "search", "--onlyvisible", "--name", "^Boxes$"});
      if (std::count(r.out.begin(), r.out.end(), '\n') >= 2)
        break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(200ms);
    // The first Return closes the inner box, which lets the queued call finish; the second reaches
    // the outer one. That gives the order checked below.
    X({"bash", "-c", "xdotool key Return; sleep 0.5; xdotool key Return"});
  });
  forms::ShowMessage("outer");
  closed.push_back("outer");
  driver.join();
  EXPECT_EQ(closed, (std::vector<std::string>{"inner", "outer"}));
}

TEST_F(Forms, OptionsDialogWritesBackOnlyWhenConfirmed) {
  const DialogCase cases[] = {
      {"OK", "xdotool key Return", true},
      {"Cancel", "xdotool key Escape", false},
      {"the window's close button", "xdotool key alt+F4", false},
  };
  AVISaveOptionsRequest request{};
  request.flags = ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE;
  // The order matters: the dialog starts on the first entry, which matches the handler despite its
  // case, and the Down key then picks the second.
  request.codecs = {{Code("msvc"), "Microsoft Video 1"},
                    {Code("DIB "), "Full frames (uncompressed)"}};
  AVICOMPRESSOPTIONS before{};
  before.fccType = streamtypeVIDEO;
  before.fccHandler = Code("MSVC"); // handlers compare without case
  before.dwKeyFrameEvery = 200;
  before.dwQuality = 7500;
  before.dwBytesPerSecond = 150 * 1024;
  before.dwFlags = AVICOMPRESSF_KEYFRAMES;

  // Changes to every setting: the second codec, key frames every 50, no quality change, a data
  // rate of 300 KB/s switched on.
  const std::string edits = "xdotool key space Down Return; "
                            "xdotool key Tab Tab Tab ctrl+a; xdotool type 50; "
                            "xdotool key Tab space Tab ctrl+a; xdotool type 300; ";
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so that edits from a confirmed run cannot reach the
    // next.
    AVICOMPRESSOPTIONS options = before;
    std::thread driver = Drive("Video Compression", edits + c.keys);
    const bool answer = forms::ShowSaveOptionsDialog(request, options);
    driver.join();
    EXPECT_EQ(answer, c.confirmed);
    if (!c.confirmed) {
      // The edits were typed here too, so an unchanged structure shows that the dialog writes
      // nothing back until it is confirmed.
      EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0);
      continue;
    }
    EXPECT_EQ(options.fccHandler, Code("DIB "));
    EXPECT_EQ(options.dwKeyFrameEvery, 50u);
    EXPECT_EQ(options.dwQuality, 7500u);
    // The dialog takes kilobytes and the structure holds bytes: 300 becomes 307200.
    EXPECT_EQ(options.dwBytesPerSecond, 300u * 1024);
    EXPECT_EQ(options.dwFlags, AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_DATARATE);
  }
}

TEST_F(Forms, OptionsDialogConfirmedUntouchedKeepsEveryOption) {
  AVISaveOptionsRequest request{};
  request.flags = ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE;
  request.codecs = {{Code("mrle"), "Microsoft RLE"}, {Code("msvc"), "Microsoft Video 1"}};
  AVICOMPRESSOPTIONS before{};
  // The second codec in the list, so a dialog that simply started on the first would change it.
  before.fccHandler = Code("msvc");
  before.dwKeyFrameEvery = 15;
  // A marker value rather than a real quality; it must come back as it is and not as a number
  // taken from the dialog.
  before.dwQuality = ICQUALITY_DEFAULT;
  before.dwBytesPerSecond = 64 * 1024;
  // The key-frame flag is off while an interval of 15 is set. The number has to survive even
  // though it is not in use.
  before.dwFlags = AVICOMPRESSF_DATARATE;
  AVICOMPRESSOPTIONS options = before;
  std::thread driver = Drive("Video Compression", "xdotool key Return");
  EXPECT_TRUE(forms::ShowSaveOptionsDialog(request, options));
  driver.join();
  EXPECT_EQ(std::memcmp(&options, &before, sizeof options), 0);
}

} // namespace
