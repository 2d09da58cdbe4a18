// Components for the form-file tests and the fuzzer: a property of every kind, declared defaults
// that differ from the starting values, events, a persistent sub-object, nesting and a root
// with published methods and a field.
#pragma once

#include "vcl/Classes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vcltest {

enum TTestMode : std::uint8_t { tmOff, tmSlow, tmFast };
enum TTestOption : std::uint8_t { toBold, toItalic, toUnderline };
using TTestOptions = std::uint8_t; // set of TTestOption

using TIndexEvent = vcl::TEvent<vcl::TObject*, std::int32_t>;

// Named colours, as a form file may write them.
inline constexpr std::int32_t clBlack = 0;
inline constexpr std::int32_t clWindowText = -16777208;

class TTestFont : public vcl::TPersistent {
  VCL_CLASS(TTestFont)

  void Assign(const vcl::TPersistent& source) override;

  std::string name_;
  std::int32_t height_ = 0;
  std::int32_t color_ = clBlack;
  TTestOptions style_ = 0;
};

// Writers record the order in which they run; Loaded records itself in the root's log.
class TTestComponent : public vcl::TComponent {
  VCL_CLASS(TTestComponent)

  explicit TTestComponent(vcl::TComponent* owner);
  ~TTestComponent() override;

  void SetEnabled(bool value) {
    Log("Enabled");
    enabled_ = value;
  }
  void SetCursor(bool value) {
    Log("Cursor");
    cursor_ = value;
  }
  void SetInterval(std::uint16_t value) {
    Log("Interval");
    interval_ = value;
  }
  std::int32_t GetCount() const { return count_; }
  void SetCount(std::int32_t value) {
    Log("Count");
    count_ = value;
  }
  void SetMode(TTestMode value) {
    Log("Mode");
    mode_ = value;
  }
  void SetOptions(TTestOptions value) {
    Log("Options");
    options_ = value;
  }
  const std::string& GetCaption() const { return caption_; }
  void SetCaption(const std::string& value) {
    Log("Caption");
    caption_ = value;
  }
  void SetOnChange(vcl::TNotifyEvent value) {
    Log("OnChange");
    onChange_ = std::move(value);
  }
  TTestFont* GetFont() const { return font_.get(); }
  void SetFont(TTestFont* value) { font_->Assign(*value); }

  void Loaded() override;
  bool HasParent() const override { return parent_ != nullptr; }
  vcl::TComponent* GetParentComponent() const override { return parent_; }
  void SetParentComponent(vcl::TComponent* parent) override;
  void GetChildren(const std::function<void(vcl::TComponent&)>& proc,
                   const vcl::TComponent* root) const override;

  bool enabled_ = false; // declared default True
  bool cursor_ = true;   // declared default False
  std::uint16_t interval_ = 100;
  std::int32_t count_ = 200;
  TTestMode mode_ = tmFast; // no declared default
  TTestOptions options_ = 1 << toBold;
  std::string caption_ = "tmp.avi";
  vcl::TNotifyEvent onChange_;
  TIndexEvent onIndex_;
  std::unique_ptr<TTestFont> font_ = std::make_unique<TTestFont>();
  std::vector<std::string> writes;

private:
  void Log(const char* property) { writes.emplace_back(property); }

  TTestComponent* parent_ = nullptr;
  std::vector<TTestComponent*> children_;
};

class TTestRoot : public vcl::TComponent {
  VCL_CLASS(TTestRoot)

  explicit TTestRoot(vcl::TComponent* owner = nullptr) : TComponent(owner) {}

  void Changed(vcl::TObject* sender) { calls.push_back("Changed " + Describe(sender)); }
  void Indexed(vcl::TObject* sender, std::int32_t index) {
    calls.push_back("Indexed " + Describe(sender) + " " + std::to_string(index));
  }
  void Loaded() override;

  TTestComponent* Child1 = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> loaded;

private:
  static std::string Describe(vcl::TObject* sender);
};

// Registers the classes above with the class registry.
void RegisterTestClasses();

} // namespace vcltest
