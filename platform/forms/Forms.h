// On-screen forms over FLTK: TForm and TButton as components that form files create, the
// Application object that drives the main thread's message queue from FLTK's loop, the screen
// cursor, and ShowMessage. Everything here belongs to the main thread.
#pragma once

#include "vcl/Classes.h"
#include "vcl/Controls.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Fl_Widget;
class Fl_Window;

namespace forms {

enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter
};
enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = std::uint8_t; // bit mask of TFontStyle ordinals

// Colours: an RGB value (0x00BBGGRR) or, with the high bit set, a system colour.
using TColor = std::int32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);

using TFontCharset = std::uint8_t;
inline constexpr TFontCharset ANSI_CHARSET = 0;
inline constexpr TFontCharset DEFAULT_CHARSET = 1;

using TCursor = std::int16_t;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crHourGlass = -11;

// A control's font. Heights below zero are character heights in pixels, as form files store
// them; the face maps to one of FLTK's (a sans-serif one for "MS Sans Serif").
class TFont : public vcl::TPersistent {
  VCL_CLASS(TFont)

  void Assign(const vcl::TPersistent& source) override;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  std::int32_t Height() const { return height_; }
  void SetHeight(std::int32_t height);
  TFontCharset Charset() const { return charset_; }
  void SetCharset(TFontCharset charset) { charset_ = charset; }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles style);

  // FLTK's face and size for this font.
  int FlFace() const;
  int FlSize() const;

  // Called after every change, by the control that owns the font.
  std::function<void()> OnChange;

private:
  void Changed() {
    if (OnChange)
      OnChange();
  }

  std::string name_ = "MS Sans Serif";
  std::int32_t height_ = -11;
  TFontCharset charset_ = DEFAULT_CHARSET;
  TColor color_ = clWindowText;
  TFontStyles style_ = 0;
};

class TForm;

// What TForm and TButton share: a place, a caption, a font, the enabled and visible states, a
// hint and a place in the tab order. A control's widget exists from its construction on.
class TWinControl : public vcl::TComponent, public vcl::TControl {
  VCL_CLASS(TWinControl)

  ~TWinControl() override;

  std::int32_t Left() const override;
  std::int32_t Top() const override;
  std::int32_t Width() const override;
  std::int32_t Height() const override;
  vcl::TControl* Parent() const override;
  TPoint ClientOrigin() const override;
  std::int32_t ClientWidth() const override;
  std::int32_t ClientHeight() const override;
  TPoint ClientToScreen(TPoint point) const override;
  void SetLeft(std::int32_t value);
  void SetTop(std::int32_t value);
  void SetWidth(std::int32_t value);
  void SetHeight(std::int32_t value);
  void SetBounds(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

  const std::string& Caption() const { return caption_; }
  virtual void SetCaption(const std::string& caption);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool showHint);
  // The icon of every window, from XPM data.
  void SetIcon(const char* const* xpm);
  TFont* Font() const { return font_.get(); }
  void SetFont(TFont* font);
  std::int32_t TabOrder() const { return tabOrder_; }
  void SetTabOrder(std::int32_t order);

  // The form this control is on (itself for a form); nullptr for a control without a parent.
  TForm* ParentForm() const;
  Fl_Widget& Widget() const { return *widget_; }

protected:
  // Takes ownership of the widget.
  TWinControl(vcl::TComponent* owner, Fl_Widget* widget);
  virtual void ApplyFont();
  // The hint that shows over this control: its own, else its form's (as the VCL looks it up).
  void ApplyHint();

  TForm* parent_ = nullptr;

private:
  friend class TApplication;
  Fl_Widget* widget_;
  std::unique_ptr<TFont> font_;
  std::string caption_;
  std::string hint_;
  std::string shownHint_;
  bool enabled_ = true;
  bool visible_ = true;
  bool showHint_ = false;
  std::int32_t tabOrder_ = -1;

  friend class TForm;
};

class TButton : public TWinControl {
  VCL_CLASS(TButton)

  explicit TButton(vcl::TComponent* owner);
  ~TButton() override;

  vcl::TNotifyEvent OnClick;
  void Click();

  bool HasParent() const override { return true; }
  vcl::TComponent* GetParentComponent() const override;
  void SetParentComponent(vcl::TComponent* parent) override;
};

// A top-level window. Its controls are the TButtons whose parent it is; its client area is the
// window's inside. A form created through TApplication::CreateForm reads the form file of its
// class (RegisterFormFile), runs OnCreate, then shows itself when Visible.
class TForm : public TWinControl {
  VCL_CLASS(TForm)

  explicit TForm(vcl::TComponent* owner);
  ~TForm() override;

  std::int32_t Left() const override;
  std::int32_t Top() const override;
  vcl::TControl* Parent() const override { return nullptr; }
  TPoint ClientOrigin() const override;
  std::int32_t ClientWidth() const override;
  std::int32_t ClientHeight() const override;
  TPoint ClientToScreen(TPoint point) const override;
  // The window's handle for the window grabs; 0 while it is not shown.
  HWND Handle() const;
  void SetClientWidth(std::int32_t value);
  void SetClientHeight(std::int32_t value);
  void SetCaption(const std::string& caption) override;
  void SetVisible(bool visible) override;
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle style);
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  vcl::TNotifyEvent OnCreate;

  void Hide() { SetVisible(false); }
  void Close();

  void GetChildren(const std::function<void(vcl::TComponent&)>& proc,
                   const vcl::TComponent* root) const override;
  void Loaded() override;

  Fl_Window& Window() const;

private:
  friend class TWinControl;
  friend class TButton;
  friend class TApplication;
  void InsertControl(TWinControl& control);
  void RemoveControl(TWinControl& control);
  void SortTabOrder();
  void ApplyBorder();
  void Created();

  std::vector<TWinControl*> controls_;
  TBorderStyle borderStyle_ = bsSizeable;
  TPosition position_ = poDesigned;
  bool placed_ = false;
};

// The form file of a form class, found by the class's name when a form of it is created.
void RegisterFormFile(std::string_view className, std::string_view text);

// The program's Application object: its title (the caption of message boxes, and the window
// class and icon name that X11 shows), its forms, and the loop. The loop waits in FLTK and runs
// the main thread's queued calls (timer ticks, hot keys) as they arrive, also while a modal
// message box is open; it goes on while every window is hidden and ends only on Terminate.
class TApplication : public vcl::TComponent {
  VCL_CLASS(TApplication)

  TApplication();
  ~TApplication() override;

  // Hooks the message queue into FLTK and installs the compression-options dialog.
  void Initialize();
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool showHint);
  // The icon of every window, from XPM data.
  void SetIcon(const char* const* xpm);

  // Creates a form of class T owned by the application: reads its form file, runs its
  // OnCreate and shows it when Visible. The first form created is the main form; closing it
  // terminates the application. Throws what reading the form file throws.
  template <typename T> void CreateForm(T*& reference) {
    auto form = std::make_unique<T>(this);
    reference = form.get();
    AddForm(std::move(form));
  }
  TForm* MainForm() const { return mainForm_; }

  // Runs the loop until Terminate, then frees the forms (and with them their components).
  void Run();
  // Ends the loop as soon as the running handler returns: no queued call runs after it.
  void Terminate();
  bool Terminated() const { return terminated_; }

private:
  void AddForm(std::unique_ptr<TForm> form);
  static void OnMessageFd(int fd, void* data);

  int messageFd_;
  std::string title_;
  bool showHint_ = false;
  bool initialized_ = false;
  bool terminated_ = false;
  TForm* mainForm_ = nullptr;
  std::vector<std::unique_ptr<TForm>> forms_;
  friend class TWinControl;
};

// The Screen object's cursor: shown on every window of the program at once.
class TScreen {
public:
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor);

private:
  TCursor cursor_ = crDefault;
};

TApplication& Application();
TScreen& Screen();

// A modal message box with an OK button, titled with the application's title. While one is
// open another waits for it to close, so boxes never stack.
void ShowMessage(const std::string& text);

} // namespace forms

template <> struct vcl::TypeInfoOf<forms::TBorderStyle> { static const TTypeInfo& Get(); };
template <> struct vcl::TypeInfoOf<forms::TPosition> { static const TTypeInfo& Get(); };
template <> struct vcl::TypeInfoOf<forms::TFontStyle> { static const TTypeInfo& Get(); };
