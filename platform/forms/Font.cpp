// TFont: a control's font as form files describe it, and the FLTK face and size it maps to.
#include "forms/Forms.h"

#include <FL/Enumerations.H>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

const vcl::TTypeInfo& vcl::TypeInfoOf<forms::TFontStyle>::Get() {
  static const TTypeInfo info =
      TTypeInfo::Enumeration("TFontStyle", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"});
  return info;
}

namespace forms {

namespace {

// Negative colours are within the range: TWinControl::ApplyFont draws them in FLTK's foreground
// colour.
const vcl::TTypeInfo& ColorType() {
  static const vcl::TTypeInfo info = vcl::TTypeInfo::Integer(
      "TColor", INT32_MIN, INT32_MAX,
      {{clBlack, "clBlack"}, {clWindowText, "clWindowText"}, {clBtnFace, "clBtnFace"}});
  return info;
}

const vcl::TTypeInfo& CharsetType() {
  static const vcl::TTypeInfo info = vcl::TTypeInfo::Integer(
      "TFontCharset", 0, 255,
      {{ANSI_CHARSET, "ANSI_CHARSET"}, {DEFAULT_CHARSET, "DEFAULT_CHARSET"}});
  return info;
}

// Case does not count: "Courier New" contains "courier". The casts keep bytes above 127 from
// reaching tolower as negative values, which is undefined.
bool Contains(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

} // namespace

const vcl::TClass& TFont::StaticClass() {
  using T = TFont;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TPersistent>("TFont")
          .Property("Charset", &T::Charset, &T::SetCharset, CharsetType())
          .Property("Color", &T::Color, &T::SetColor, ColorType())
          .Property("Height", &T::Height, &T::SetHeight)
          .Property("Name", &T::Name, &T::SetName)
          .Property("Style", &T::Style, &T::SetStyle, vcl::SetTypeOf<TFontStyle>());
  return cls;
}

// Copies the fields directly, not through the setters, so that Changed runs once for the whole
// font. OnChange stays this font's own. A source that is not a TFont is left to the base class.
void TFont::Assign(const vcl::TPersistent& source) {
  const auto* font = dynamic_cast<const TFont*>(&source);
  if (!font) {
    TPersistent::Assign(source);
    return;
  }
  name_ = font->name_;
  height_ = font->height_;
  charset_ = font->charset_;
  color_ = font->color_;
  style_ = font->style_;
  Changed();
}

void TFont::SetName(const std::string& name) {
  name_ = name;
  Changed();
}

void TFont::SetHeight(std::int32_t height) {
  height_ = height;
  Changed();
}

void TFont::SetColor(TColor color) {
  color_ = color;
  Changed();
}

void TFont::SetStyle(TFontStyles style) {
  style_ = style;
  Changed();
}

// The fixed-width names are tested first, so "DejaVu Sans Mono" gives Courier. "MS Sans Serif"
// contains "serif" but also "sans", so it stays Helvetica, as does a name that matches nothing.
int TFont::FlFace() const {
  Fl_Font face = FL_HELVETICA;
  if (Contains(name_, "courier") || Contains(name_, "mono"))
    face = FL_COURIER;
  else if ((Contains(name_, "times") || Contains(name_, "serif")) && !Contains(name_, "sans"))
    face = FL_TIMES;
  // FLTK numbers the variants of a face in a row, so bold and italic are added to it; underline
  // and strike-out change nothing here.
  if (style_ & (1u << fsBold))
    face += FL_BOLD;
  if (style_ & (1u << fsItalic))
    face += FL_ITALIC;
  return face;
}

// A negative height is the characters' own height in pixels, which is FLTK's size; a positive
// one includes the internal leading, about a fifth more.
int TFont::FlSize() const {
  if (height_ < 0)
    return -height_;
  if (height_ == 0)
    return 11;
  // 13 gives 65 / 6 = 10; a height of 1 would give 0, hence the floor of 1.
  return std::max(1, height_ * 5 / 6);
}

} // namespace forms
