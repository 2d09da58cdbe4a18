/*
 * Checks the text form of components in both directions: WriteComponent turns a component tree
 * into text, and ReadComponent builds a tree from text, either into a root the caller passes or
 * into one it creates by class name. Most tests work on a TTestRoot with a child named Child1,
 * built by the ReadChild and RoundTrip helpers. The sample classes log setter calls, Loaded calls
 * and event calls, so the tests see how a value arrived as well as what it is. Bad input is
 * checked for its line number, its message and the state in which it leaves the root.
 */
#include "vcl/FormFiles.h"

#include "TestComponents.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using testing::HasSubstr;
using vcltest::TTestComponent;
using vcltest::TTestRoot;

class FormFiles : public testing::Test {
protected:
  // The reader looks classes up by name, so they must be registered before the first test reads
  // anything.
  static void SetUpTestSuite() { vcltest::RegisterTestClasses(); }

  // A root holding one TTestComponent named Child1 with the given property lines.
  static std::unique_ptr<TTestRoot> ReadChild(const std::string& lines) {
    auto root = std::make_unique<TTestRoot>();
    vcl::ReadComponent("object Root: TTestRoot\n  object Child1: TTestComponent\n" + lines +
                           "\n  end\nend\n",
                       *root);
    return root;
  }

  // Writes a fresh Child1 changed by change, and reads it back.
  static std::unique_ptr<TTestRoot> RoundTrip(const std::function<void(TTestComponent&)>& change) {
    // The original tree dies with this function; what is returned was built from the text alone.
    TTestRoot root;
    root.SetName("Root");
    auto& child = *new TTestComponent(&root);
    child.SetName("Child1");
    change(child);
    auto copy = std::make_unique<TTestRoot>();
    vcl::ReadComponent(vcl::WriteComponent(root), *copy);
    return copy;
  }
};

TEST_F(FormFiles, WritesNonDefaultValuesAndReadsThemBackInFileOrder) {
  TTestRoot root;
  root.SetName("Root");
  auto& fresh = *new TTestComponent(&root);
  fresh.SetName("Child1");
  auto& changed = *new TTestComponent(&root);
  changed.SetName("Child2");
  changed.SetTag(7);
  // The fields are set directly, so no setter runs. Enabled True and Cursor False equal their
  // declared defaults and are therefore missing from Child2's text below, although a fresh
  // component starts with the opposite values.
  changed.enabled_ = true;
  changed.cursor_ = false;
  changed.interval_ = 250;
  changed.count_ = -5;
  // Mode has no declared default, so it is written whatever its value.
  changed.mode_ = vcltest::tmOff;
  // A set is held as one bit per member, so these two bits come out as [toItalic, toUnderline].
  changed.options_ = 1 << vcltest::toItalic | 1 << vcltest::toUnderline;
  changed.caption_ = "It's\r\nok";
  changed.onChange_ = vcl::TNotifyEvent(&root, &TTestRoot::Changed);
  changed.onIndex_ = vcltest::TIndexEvent(&root, &TTestRoot::Indexed);
  changed.font_->name_ = "Sans";
  changed.font_->height_ = -11;
  changed.font_->color_ = vcltest::clWindowText;
  changed.font_->style_ = 1 << vcltest::toBold;
  auto& nested = *new TTestComponent(&root);
  nested.SetName("Child3");
  // Child3 stays owned by the root but gets Child2 as its parent. The text nests it by parent,
  // while the root still finds it by name and counts it among its own.
  nested.SetParentComponent(&changed);
  // A handler that is no published method of the root cannot be named in the file.
  nested.onChange_ = [](vcl::TObject*) {};

  const std::string text = vcl::WriteComponent(root);
  // Child1 shows what an untouched component writes. Interval, Count and Options start at their
  // declared defaults and are left out. Enabled and Cursor start at the opposite of theirs and
  // appear, and the font's Height, Color and Style have no declared default and appear even when
  // zero or empty. Child3 writes the same lines, without one for the handler that has no name.
  EXPECT_EQ(text, "object Root: TTestRoot\n"
                  "  object Child1: TTestComponent\n"
                  "    Enabled = False\n"
                  "    Cursor = True\n"
                  "    Mode = tmFast\n"
                  "    Caption = 'tmp.avi'\n"
                  "    Font.Height = 0\n"
                  "    Font.Color = clBlack\n"
                  "    Font.Style = []\n"
                  "  end\n"
                  "  object Child2: TTestComponent\n"
                  "    Tag = 7\n"
                  "    Interval = 250\n"
                  "    Count = -5\n"
                  "    Mode = tmOff\n"
                  "    Options = [toItalic, toUnderline]\n"
                  "    Caption = 'It''s'#13#10'ok'\n"
                  "    OnChange = Changed\n"
                  "    OnIndex = Indexed\n"
                  "    Font.Name = 'Sans'\n"
                  "    Font.Height = -11\n"
                  "    Font.Color = clWindowText\n"
                  "    Font.Style = [toBold]\n"
                  "    object Child3: TTestComponent\n"
                  "      Enabled = False\n"
                  "      Cursor = True\n"
                  "      Mode = tmFast\n"
                  "      Caption = 'tmp.avi'\n"
                  "      Font.Height = 0\n"
                  "      Font.Color = clBlack\n"
                  "      Font.Style = []\n"
                  "    end\n"
                  "  end\n"
                  "end\n");

  TTestRoot copy;
  vcl::ReadComponent(text, copy);
  EXPECT_EQ(copy.Name(), "Root");
  // The count is 3 because Child3 is owned by the root even though it is nested inside Child2.
  ASSERT_EQ(copy.ComponentCount(), 3);
  ASSERT_NE(copy.Child1, nullptr);
  // The published field and the lookup by name must lead to the same object.
  EXPECT_EQ(copy.Child1, copy.FindComponent("Child1"));
  auto* child2 = dynamic_cast<TTestComponent*>(copy.FindComponent("Child2"));
  auto* child3 = dynamic_cast<TTestComponent*>(copy.FindComponent("Child3"));
  ASSERT_NE(child2, nullptr);
  ASSERT_NE(child3, nullptr);
  EXPECT_EQ(child3->GetParentComponent(), child2);
  EXPECT_EQ(child2->Tag(), 7);
  EXPECT_EQ(child2->interval_, 250);
  EXPECT_EQ(child2->count_, -5);
  EXPECT_EQ(child2->mode_, vcltest::tmOff);
  EXPECT_EQ(child2->options_, 1 << vcltest::toItalic | 1 << vcltest::toUnderline);
  EXPECT_EQ(child2->caption_, "It's\r\nok");
  EXPECT_EQ(child2->font_->name_, "Sans");
  EXPECT_EQ(child2->font_->height_, -11);
  EXPECT_EQ(child2->font_->color_, vcltest::clWindowText);
  EXPECT_EQ(child2->font_->style_, 1 << vcltest::toBold);
  // Only setters that log show up here. Enabled and Cursor were not in the text, OnIndex is bound
  // straight to its field, and the Font lines change the font object instead of replacing it.
  EXPECT_EQ(child2->writes, (std::vector<std::string>{"Interval", "Count", "Mode", "Options",
                                                      "Caption", "OnChange"}));
  EXPECT_FALSE(child3->onChange_);

  ASSERT_TRUE(child2->onChange_);
  ASSERT_TRUE(child2->onIndex_);
  child2->onChange_(child2);
  child2->onIndex_(child2, 3);
  // The calls land in copy, which shows that the method names were resolved against the new root
  // and not the one that was written.
  EXPECT_EQ(copy.calls, (std::vector<std::string>{"Changed Child2", "Indexed Child2 3"}));

  // Loaded reaches the root first and then the children in file order, a nested child after its
  // parent.
  EXPECT_EQ(copy.loaded, (std::vector<std::string>{"Root", "Child1", "Child2", "Child3"}));
  for (const vcl::TComponent* component :
       std::initializer_list<const vcl::TComponent*>{&copy, copy.Child1, child2, child3}) {
    // The flags that mark a component as being read must be cleared again on each one, nested or
    // not.
    EXPECT_EQ(component->ComponentState(), 0u) << component->Name();
  }
}

// A value equal to the declared default is left out, so the reader keeps the starting value.
TEST_F(FormFiles, ValuesEqualToTheDeclaredDefaultReadBackAsTheStartingValue) {
  // Each case changes a fresh child, sends it through text and back, and states what the copy must
  // then hold.
  struct Case {
    const char* name;
    std::function<void(TTestComponent&)> change;
    std::function<bool(const TTestComponent&)> readBack;
  };
  const Case cases[] = {
      {"Enabled True is left out and reads back False",
       [](TTestComponent& c) { c.enabled_ = true; },
       [](const TTestComponent& c) { return !c.enabled_; }},
      {"Enabled False is written", [](TTestComponent& c) { c.enabled_ = false; },
       [](const TTestComponent& c) { return !c.enabled_; }},
      {"Cursor False is left out and reads back True", [](TTestComponent& c) { c.cursor_ = false; },
       [](const TTestComponent& c) { return c.cursor_; }},
      {"Interval 100 is left out", [](TTestComponent& c) { c.interval_ = 100; },
       [](const TTestComponent& c) {
         // 100 is both the starting value and the declared default, so the value alone proves
         // nothing; that no setter call was logged shows the line was left out.
         return c.interval_ == 100 && std::ranges::count(c.writes, "Interval") == 0;
       }},
      {"an empty Caption is left out and reads back the starting text",
       [](TTestComponent& c) { c.caption_.clear(); },
       [](const TTestComponent& c) { return c.caption_ == "tmp.avi"; }},
      {"an unassigned event is left out", [](TTestComponent& c) { c.onChange_ = nullptr; },
       [](const TTestComponent& c) { return !c.onChange_; }},
  };
  for (const Case& test : cases) {
    const auto copy = RoundTrip(test.change);
    ASSERT_NE(copy->Child1, nullptr) << test.name;
    EXPECT_TRUE(test.readBack(*copy->Child1)) << test.name;
  }
}

TEST_F(FormFiles, StringsRoundTrip) {
  // The string with the zero byte is given its length of 8, since the constructor would otherwise
  // stop at the zero. The last string is not valid UTF-8 and must still come back byte for byte.
  for (const std::string& text : std::initializer_list<std::string>{
           "x", "It's", "''", "a\r\nb", std::string("nul\0byte", 8), "tab\there\x7f",
           "UTF-8: \xC3\xA9 \xE2\x9C\x93", "\xFF raw byte"}) {
    const auto copy = RoundTrip([&](TTestComponent& c) { c.caption_ = text; });
    EXPECT_EQ(copy->Child1->caption_, text);
  }
}

TEST_F(FormFiles, ReadsTheTextFormsOfValues) {
  struct Case {
    const char* lines;
    std::function<bool(const TTestComponent&)> check;
  };
  // Covers number bases, limits, joined strings and letter case. $1F is 16 + 15 = 31. In the
  // Caption case #66 is B, #$43 is 67 and so C, the + parts continue over line ends, and #233
  // becomes the two UTF-8 bytes C3 A9. Property, enumeration and set names match in any letter
  // case.
  const Case cases[] = {
      {"Count = $1F", [](const TTestComponent& c) { return c.count_ == 31; }},
      {"Count = -2147483648", [](const TTestComponent& c) { return c.count_ == INT32_MIN; }},
      {"Interval = 65535", [](const TTestComponent& c) { return c.interval_ == 65535; }},
      {"Caption = 'a'#66#$43\n  + 'd'\n  + #233",
       [](const TTestComponent& c) { return c.caption_ == "aBCd\xC3\xA9"; }},
      {"Caption = ''", [](const TTestComponent& c) { return c.caption_.empty(); }},
      {"ENABLED = true\nmode = TMSLOW\nfont.style = [TOITALIC,tobold]",
       [](const TTestComponent& c) {
         return c.enabled_ && c.mode_ == vcltest::tmSlow &&
                c.font_->style_ == (1 << vcltest::toBold | 1 << vcltest::toItalic);
       }},
      {"Options = []", [](const TTestComponent& c) { return c.options_ == 0; }},
      {"Font.Color = clWindowText\nFont.Height = -11",
       [](const TTestComponent& c) {
         return c.font_->color_ == vcltest::clWindowText && c.font_->height_ == -11;
       }},
      {"OnChange = Changed\nOnChange = nil", [](const TTestComponent& c) { return !c.onChange_; }},
      {"Interval = 1\nInterval = 2",
       [](const TTestComponent& c) {
         // A repeated property is not an error: the setter runs once for each line and the last
         // value stays.
         return c.interval_ == 2 && c.writes == std::vector<std::string>{"Interval", "Interval"};
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.lines);
    const auto root = ReadChild(test.lines);
    EXPECT_TRUE(test.check(*root->Child1));
  }
}

TEST_F(FormFiles, BadInputNamesTheLineAndLeavesNoComponentsBehind) {
  // line is the 1-based line the error must report, and message a part of its text.
  struct Case {
    std::string text;
    int line;
    const char* message;
  };
  const std::string head = "object Root: TTestRoot\n  object Child1: TTestComponent\n";
  const std::string tail = "\n  end\nend\n";
  std::string deep = "object Root: TTestRoot\n";
  for (int i = 0; i < 100; ++i)
    deep += "object TTestComponent\n";
  std::string huge = "object Root: TTestRoot\n";
  // Stops at the first size over the limit: 23 bytes for the first line plus 838859 lines of 10
  // bytes make 8388613, five more than allowed.
  while (huge.size() <= vcl::MaxFormFileSize)
    huge += "  Tag = 1\n";
  // Counts the line ends within the allowed bytes and adds one, giving the line on which the limit
  // is crossed. Here that is 1 + 838859 = 838860.
  const int hugeLine =
      1 + static_cast<int>(std::count(huge.begin(), huge.begin() + vcl::MaxFormFileSize, '\n'));

  // Several inputs sit just past a limit: 2147483648 is one more than the largest Integer,
  // #1114112 is the first number after the last Unicode code point, and #55296 is the first
  // surrogate, which is no character by itself.
  const Case cases[] = {
      {"", 1, "'object' expected but end of file found"},
      {"Caption = 'x'", 1, "'object' expected but 'Caption' found"},
      {"object Root: TTestComponent\nend\n", 1, "holds a TTestComponent, not a TTestRoot"},
      {"object Root: TTestRoot\n  object X: TNope\n  end\nend\n", 2, "Class TNope not found"},
      {"object Root: TTestRoot\n  object F: TTestFont\n  end\nend\n", 2,
       "TTestFont is not a component class"},
      {head + "    Nope = 1" + tail, 3, "Property Nope does not exist in TTestComponent"},
      {head + "    Interval = 'abc'" + tail, 3, "Invalid value for property Interval of type Word"},
      {head + "    Interval = 70000" + tail, 3, "out of range for Word (0..65535)"},
      {head + "    Interval = -1" + tail, 3, "out of range for Word"},
      {head + "    Count = 2147483648" + tail, 3, "out of range for Integer"},
      {head + "    Count = 99999999999999999999" + tail, 3, "Number out of range"},
      {head + "    Interval = 1.5" + tail, 3, "Floating-point values are not supported"},
      {head + "    Interval = 12ab" + tail, 3, "Invalid number"},
      {head + "    Interval = @" + tail, 3, "Invalid character (code 64)"},
      {head + "    Mode = tmWarp" + tail, 3, "'tmWarp' is not a value of TTestMode"},
      {head + "    Mode = 1" + tail, 3, "Invalid value for property Mode of type TTestMode"},
      {head + "    Enabled = 1" + tail, 3, "Invalid value for property Enabled of type Boolean"},
      {head + "    Options = [toBold, toStrike]" + tail, 3,
       "'toStrike' is not a value of TTestOption"},
      {head + "    Options = [toBold" + tail, 4, "',' or ']' expected but 'end' found"},
      {head + "    Font.Color = clPink" + tail, 3, "'clPink' is not a value of TColor"},
      {head + "    OnChange = Missing" + tail, 3, "Method Missing not found in TTestRoot"},
      {head + "    OnChange = Indexed" + tail, 3,
       "Method Indexed does not match the event OnChange"},
      {head + "    OnChange = 'Changed'" + tail, 3, "Invalid value for property OnChange"},
      {head + "    Font = 3" + tail, 3, "Property Font holds an object"},
      {head + "    Interval.Low = 3" + tail, 3, "Property Interval has no properties of its own"},
      {head + "    Font.Nope = 3" + tail, 3, "Property Nope does not exist in TTestFont"},
      {head + "    Caption = 'open\n" + tail, 3, "Unterminated string"},
      {head + "    Caption = #1114112" + tail, 3, "Invalid character code"},
      {head + "    Caption = #55296" + tail, 3, "Invalid character code"},
      {head + "    Caption = 'a' +" + tail, 4, "String expected but 'end' found"},
      {head + "    Caption = {00FF}" + tail, 3, "Binary property values are not supported"},
      {head + "    Caption = ('a')" + tail, 3, "List property values are not supported"},
      {head + "    Caption = <>" + tail, 3, "Collection property values are not supported"},
      {head + "    Interval 5" + tail, 3, "'=' expected but number found"},
      {head + "    = 5" + tail, 3, "Property name expected but '=' found"},
      {head + "    inherited Child2: TTestComponent" + tail, 3,
       "'inherited' objects are not supported"},
      {"object Root: TTestRoot\n  object Child1: TTestComponent\n  end\n", 4,
       "'end' expected but end of file found"},
      {"object Root: TTestRoot\nend\nend\n", 3, "End of file expected but 'end' found"},
      {"object Root: TTestRoot\n  object Child1: TTestComponent\n  end\n"
       "  object child1: TTestComponent\n  end\nend\n",
       4, "A component named child1 already exists"},
      {"object Root: TTestRoot\n  object Child1: TTestRoot\n  end\nend\n", 2,
       "Field Child1 of TTestRoot cannot hold a TTestRoot"},
      {deep, 2 + vcl::MaxFormNesting, "nested deeper than 64 levels"},
      {huge, hugeLine, "Form file is larger than 8388608 bytes"},
  };
  for (const Case& test : cases) {
    // Cut to 200 characters so that a failure in the oversized case does not print megabytes.
    SCOPED_TRACE(test.text.substr(0, 200));
    TTestRoot root;
    try {
      vcl::ReadComponent(test.text, root);
      ADD_FAILURE() << "no error";
    } catch (const vcl::EReadError& error) {
      EXPECT_EQ(error.Line(), test.line);
      EXPECT_THAT(error.what(), HasSubstr(test.message));
      EXPECT_THAT(error.what(), testing::StartsWith("Line " + std::to_string(test.line) + ": "));
    }
    // Many of these errors come after Child1 has been created, so the reader has to free what it
    // made, empty the field and clear the state flags.
    EXPECT_EQ(root.ComponentCount(), 0);
    EXPECT_EQ(root.Child1, nullptr);
    EXPECT_EQ(root.ComponentState(), 0u);
    // Holds even for the surplus 'end' after a complete root: Loaded is called only once the whole
    // text has been accepted.
    EXPECT_TRUE(root.loaded.empty());
  }
}

TEST_F(FormFiles, CreatesTheRootThroughTheClassRegistry) {
  const auto root = vcl::ReadComponent(
      "object Root: TTestRoot\n  object Child1: TTestComponent\n    Interval = 7\n  end\nend\n");
  // Only a typed view of the object; root keeps the ownership.
  auto* typed = dynamic_cast<TTestRoot*>(root.get());
  ASSERT_NE(typed, nullptr);
  ASSERT_NE(typed->Child1, nullptr);
  EXPECT_EQ(typed->Child1->interval_, 7);
  EXPECT_EQ(typed->loaded, (std::vector<std::string>{"Root", "Child1"}));

  // The name before the class is optional, and the root may be any registered component class.
  const auto unnamed = vcl::ReadComponent("object TTestComponent\n  Count = 1\nend\n");
  EXPECT_EQ(unnamed->Name(), "");
  EXPECT_EQ(unnamed->ClassName(), "TTestComponent");

  try {
    vcl::ReadComponent("\n\nobject Root: TUnregistered\nend\n");
    ADD_FAILURE() << "no error";
  } catch (const vcl::EReadError& error) {
    EXPECT_EQ(error.Line(), 3);
    EXPECT_THAT(error.what(), HasSubstr("Class TUnregistered not found"));
  }
}

TEST_F(FormFiles, WriterRefusesValuesTheFormatCannotHold) {
  TTestRoot root;
  auto& child = *new TTestComponent(&root);
  // TTestMode has names for three values only, so there is no text for 7.
  child.mode_ = static_cast<vcltest::TTestMode>(7);
  EXPECT_THROW(vcl::WriteComponent(root), vcl::EWriteError);
  // Restored to a valid value so that the second failure can come only from Options.
  child.mode_ = vcltest::tmOff;
  // A bit that belongs to no member of TTestOption.
  child.options_ = 1 << 5;
  EXPECT_THROW(vcl::WriteComponent(root), vcl::EWriteError);
}

} // namespace
