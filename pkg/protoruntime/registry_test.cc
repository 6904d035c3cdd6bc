/*
 * Registers competing names and checks that the first one wins for messages, map entries and files
 * alike. The name lists are compared whole against a registry that lasts as long as the process,
 * so another test here that registered a name could break these expectations.
 */
#include "pkg/protoruntime/registry.h"

#include <gtest/gtest.h>

namespace protoruntime {
namespace {

// A message of its own name, for telling factories apart.
class Named final : public Message {
 public:
  explicit Named(std::string_view name) : name_(name) {}
  std::string_view TypeName() const override { return name_; }
  std::size_t Size() const override { return 0; }
  errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t>) const override { return {0, {}}; }
  errors::Error Unmarshal(std::span<const std::uint8_t>) override { return {}; }
  void Reset() override {}
  std::string String() const override { return ""; }

 private:
  // A view, not a copy: the text must outlive the message, as the string literals below do.
  std::string_view name_;
};

TEST(Registry, FirstRegistrationStays) {
  // A lambda without captures converts to the plain function pointer that Factory is.
  RegisterType("test.A", [] { return std::unique_ptr<Message>(new Named("first")); });
  RegisterType("test.B", [] { return std::unique_ptr<Message>(new Named("b")); });
  RegisterType("test.A", [] { return std::unique_ptr<Message>(new Named("second")); });
  EXPECT_EQ(NewMessage("test.A")->TypeName(), "first");
  EXPECT_EQ(NewMessage("test.B")->TypeName(), "b");
  EXPECT_EQ(NewMessage("test.C"), nullptr);
  RegisterMapType("test.B.LabelsEntry", "string", "string");
  RegisterMapType("test.B.LabelsEntry", "string", "bool");
  // The name already belongs to a message, so this is dropped and MapEntryKinds gives the empty
  // pair below.
  RegisterMapType("test.A", "string", "bool");
  EXPECT_EQ(MapEntryKinds("test.B.LabelsEntry"), (std::pair<std::string, std::string>{"string", "string"}));
  EXPECT_EQ(MapEntryKinds("test.A"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(NewMessage("test.B.LabelsEntry"), nullptr);
  EXPECT_EQ(NewMessage("test.A")->TypeName(), "first");
  EXPECT_EQ(RegisteredTypes(), (std::vector<std::string>{"test.A", "test.B", "test.B.LabelsEntry"}));

  static const std::uint8_t one[] = {1}, two[] = {2, 2};
  RegisterFile("a/a.proto", one);
  RegisterFile("a/a.proto", two);
  // The arrays differ in length, so size 1 shows that the first one was kept.
  EXPECT_EQ(FileDescriptor("a/a.proto").size(), 1u);
  EXPECT_TRUE(FileDescriptor("b/b.proto").empty());
  EXPECT_EQ(RegisteredFiles(), std::vector<std::string>{"a/a.proto"});
}

}  // namespace
}  // namespace protoruntime
