/*
 * Exercises the component base classes without any form file: ownership and naming, the class
 * registry, the property and method tables, events, message dispatch and the checked list. The
 * sample classes TTestComponent, TTestRoot and TTestFont supply the class tables that the lookups
 * work on, while TTracked and TMessageTarget add what a single test needs. Tests that look up
 * registered classes call RegisterTestClasses themselves, so none depends on another having run
 * first.
 */
#include "vcl/Classes.h"

#include "TestComponents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using vcltest::TTestComponent;
using vcltest::TTestRoot;

// Records its own destruction, to see who frees it and when.
class TTracked : public vcl::TComponent {
public:
  // Keeps the log by reference, so the log must outlive the component; the test declares it
  // outside the block that destroys the owner.
  TTracked(vcl::TComponent* owner, std::vector<std::string>& log, std::string id)
      : TComponent(owner), log_(log), id_(std::move(id)) {}
  ~TTracked() override { log_.push_back(id_); }

private:
  std::vector<std::string>& log_;
  std::string id_;
};

TEST(Component, OwnerFreesItsComponentsLastFirstAndLosesThoseFreedBefore) {
  std::vector<std::string> freed;
  {
    TTracked owner(nullptr, freed, "owner");
    new TTracked(&owner, freed, "a");
    // Has both an owner and a unique_ptr. Freeing it through the pointer must take it off the
    // owner's list, or the owner would free it a second time.
    auto early = std::make_unique<TTracked>(&owner, freed, "b");
    new TTracked(&owner, freed, "c");
    ASSERT_EQ(owner.ComponentCount(), 3);
    EXPECT_EQ(owner.Components(1), early.get());
    EXPECT_EQ(early->Owner(), &owner);

    early.reset();
    EXPECT_EQ(owner.ComponentCount(), 2);
    // Index 2 was valid while there were three components; with two left, the valid positions are
    // 0 and 1.
    EXPECT_THROW(owner.Components(2), vcl::EListError);
  }
  // The derived destructor logs "owner" before the base destructor frees what is still owned, so
  // the owner's entry precedes those of c and a. The early b comes before all of them.
  EXPECT_EQ(freed, (std::vector<std::string>{"b", "owner", "c", "a"}));
}

TEST(Component, NamesAreIdentifiersUniqueWithinTheOwnerAndFillItsFields) {
  TTestRoot root;
  auto& child = *new TTestComponent(&root);
  child.SetName("Child1");
  // SetName also fills the root's field of the same name, which TTestRoot's class table declares.
  EXPECT_EQ(root.Child1, &child);
  EXPECT_EQ(root.FindComponent("CHILD1"), &child);

  auto& other = *new TTestComponent(&root);
  struct Case {
    vcl::TComponent* component;
    const char* name;
    const char* message;
  };
  auto& plain = *new vcl::TComponent(&root);
  const Case cases[] = {
      {&other, "1abc", "'1abc' is not a valid component name"},
      {&other, "a b", "'a b' is not a valid component name"},
      {&other, "child1", "A component named child1 already exists"},
      {&plain, "Child1", "A component named Child1 already exists"},
  };
  for (const Case& test : cases) {
    try {
      test.component->SetName(test.name);
      ADD_FAILURE() << test.name;
    } catch (const vcl::EComponentError& error) {
      EXPECT_STREQ(error.what(), test.message);
    }
    // A refused name leaves the component unnamed, so each case starts from the same state.
    EXPECT_EQ(test.component->Name(), "");
  }

  child.SetName("Renamed");
  // Renaming empties the field and gives the name back for others to use.
  EXPECT_EQ(root.Child1, nullptr);
  try {
    // No component is called Child1 at this point, so the refusal can only come from the type of
    // the field.
    plain.SetName("Child1");
    ADD_FAILURE() << "a TComponent in a TTestComponent field";
  } catch (const vcl::EComponentError& error) {
    EXPECT_STREQ(error.what(), "Field Child1 of TTestRoot cannot hold a TComponent");
  }
  other.SetName("Child1");
  EXPECT_EQ(root.Child1, &other);
  delete &other;
  EXPECT_EQ(root.Child1, nullptr);
}

TEST(Component, VirtualConstructorMakesTheRegisteredClass) {
  vcltest::RegisterTestClasses();
  TTestRoot root;
  vcl::TComponent& made = vcl::FindClass("ttestcomponent").CreateOwned(root);
  EXPECT_EQ(made.ClassName(), "TTestComponent");
  EXPECT_TRUE(made.InheritsFrom(vcl::TComponent::StaticClass()));
  EXPECT_EQ(made.Owner(), &root);
  EXPECT_EQ(vcl::FindClass("TTestRoot").Create()->ClassName(), "TTestRoot");
  // TTestFont is persistent but no component, so it can be found by name yet not created this way.
  EXPECT_THROW(vcl::FindClass("TTestFont").Create(), vcl::EComponentError);
}

TEST(ClassRegistry, FindsClassesByNameAndRefusesADifferentClassOfTheSameName) {
  vcltest::RegisterTestClasses();
  // Registering the same class objects again is accepted; only another class under a taken name is
  // refused, as the impostor below shows.
  vcltest::RegisterTestClasses();
  EXPECT_EQ(vcl::GetClass("TTestRoot"), &TTestRoot::StaticClass());
  EXPECT_EQ(vcl::GetClass("TMissing"), nullptr);
  try {
    vcl::FindClass("TMissing");
    ADD_FAILURE();
  } catch (const vcl::EClassNotFound& error) {
    EXPECT_STREQ(error.what(), "Class TMissing not found");
  }
  static const vcl::TClass impostor =
      vcl::TClass::Define<vcl::TComponent, vcl::TPersistent>("TTestRoot");
  EXPECT_THROW(vcl::RegisterClass(impostor), vcl::EFilerError);
}

TEST(ClassTable, ListsPropertiesAncestorsFirstWithTheirDefaults) {
  std::vector<std::string> names;
  // Name and Tag come from TComponent and therefore lead; the rest follow in the order in which
  // TTestComponent declares them.
  for (const vcl::TPropInfo* prop : TTestComponent::StaticClass().AllProperties()) {
    names.push_back(prop->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Tag", "Enabled", "Cursor", "Interval",
                                             "Count", "Mode", "Options", "Caption", "OnChange",
                                             "OnIndex", "Font"}));
  const vcl::TClass& cls = TTestComponent::StaticClass();
  // Defaults are kept as ordinals, so a declared default of true comes back as 1. Mode declares
  // none and gives nullopt.
  EXPECT_EQ(cls.FindProperty("enabled")->Default(), 1);
  EXPECT_EQ(cls.FindProperty("Mode")->Default(), std::nullopt);
  EXPECT_FALSE(cls.FindProperty("Name")->Stored());
  EXPECT_EQ(cls.FindProperty("Interval")->PropType().MaxValue(), 65535);
  EXPECT_EQ(cls.FindProperty("Nope"), nullptr);
}

TEST(Persistent, AssignBetweenUnrelatedClassesFails) {
  vcltest::TTestFont font;
  TTestRoot root;
  try {
    // TTestFont::Assign copies only from another TTestFont and passes other sources to the base
    // class, which throws.
    font.Assign(root);
    ADD_FAILURE();
  } catch (const vcl::EConvertError& error) {
    EXPECT_STREQ(error.what(), "Cannot assign a TTestRoot to a TTestFont");
  }
}

TEST(Event, IsCalledOnlyWhenAssignedAndKnowsItsObject) {
  vcl::TNotifyEvent event;
  EXPECT_FALSE(event);
  EXPECT_EQ(event.Data(), nullptr);

  TTestRoot root;
  root.SetName("Root");
  event = vcl::TNotifyEvent(&root, &TTestRoot::Changed);
  ASSERT_TRUE(event);
  EXPECT_EQ(event.Data(), &root);
  event(&root);
  EXPECT_EQ(root.calls, std::vector<std::string>{"Changed Root"});
  // The event's code leads back to the published method's name. The closure assigned further down
  // has no entry in the table, so the same lookup gives null.
  EXPECT_EQ(TTestRoot::StaticClass().FindMethodByCode(event.Code())->Name(), "Changed");

  vcl::TObject* seen = nullptr;
  event = [&](vcl::TObject* sender) { seen = sender; };
  event(&root);
  EXPECT_EQ(seen, &root);
  EXPECT_EQ(TTestRoot::StaticClass().FindMethodByCode(event.Code()), nullptr);
}

class TMessageTarget : public vcl::TObject {
  VCL_CLASS(TMessageTarget)

  void wmHotKey(vcl::TMessage& message) { hotKeys.push_back(message.WParam); }
  // Receives the messages for which the class table has no handler, here WM_DESTROY.
  void DefaultHandler(vcl::TMessage& message) override { others.push_back(message.Msg); }

  std::vector<WPARAM> hotKeys;
  std::vector<UINT> others;
};

// Binds WM_HOTKEY alone to a method; Dispatch finds it through this table.
const vcl::TClass& TMessageTarget::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TMessageTarget, vcl::TObject>("TMessageTarget")
                                     .Message(WM_HOTKEY, &TMessageTarget::wmHotKey);
  return cls;
}

TEST(Dispatch, FindsTheHandlerByMessageNumberElseTheDefaultHandler) {
  TMessageTarget target;
  vcl::TMessage hotKey{WM_HOTKEY, 4, 0, 0};
  vcl::TMessage destroy{WM_DESTROY, 0, 0, 0};
  target.Dispatch(hotKey);
  target.Dispatch(destroy);
  EXPECT_EQ(target.hotKeys, std::vector<WPARAM>{4});
  EXPECT_EQ(target.others, std::vector<UINT>{WM_DESTROY});
}

TEST(List, ChecksEveryPosition) {
  vcl::TList<int> list;
  EXPECT_EQ(list.Add(10), 0);
  EXPECT_EQ(list.Add(30), 1);
  list.Insert(1, 20);
  // Inserting at the position equal to the count appends: with three items, position 3 is still
  // allowed.
  list.Insert(3, 40);
  EXPECT_EQ(std::vector<int>(list.begin(), list.end()), (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(list.IndexOf(30), 2);
  EXPECT_EQ(list.IndexOf(99), -1);
  list.Delete(0);
  EXPECT_EQ(list[0], 20);

  // Three items are left after the Delete, so -1 and 3 are the nearest positions outside 0 to 2.
  for (int bad : {-1, 3}) {
    try {
      list[bad];
      ADD_FAILURE() << bad;
    } catch (const vcl::EListError& error) {
      EXPECT_EQ(error.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
    }
    EXPECT_THROW(list.Delete(bad), vcl::EListError);
  }
  // One past the append position, which is 3 here.
  EXPECT_THROW(list.Insert(4, 0), vcl::EListError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_THROW(list[0], vcl::EListError);
}

} // namespace
