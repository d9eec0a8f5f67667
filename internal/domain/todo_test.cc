/*
 * Checks which titles validation refuses as blank, and that the resulting error is recognised by
 * identity, even when wrapped, and not by its text.
 */
#include "internal/domain/todo.h"

#include <gtest/gtest.h>

namespace quorrel::domain {
namespace {

TEST(TodoTest, ValidateRejectsBlankTitles) {
  struct Case {
    std::string_view title;
    bool valid;
  };
  // Unicode spaces such as U+00A0 and U+3000 count as blank, but the zero-width U+200B does not,
  // and neither does a byte that is invalid UTF-8.
  const Case cases[] = {{"", false},          {"   ", false},          {"\t\n\v\f\r", false},
                        {"\u00a0", false},    {"\u0085", false},       {"\u3000\u2003\u205f", false},
                        {" a ", true},        {"\u200b", true},        {"\xff", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.title));
    const base::Status got = Todo{.title = std::string(c.title)}.Validate();
    ASSERT_EQ(got.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(base::Is(got.error(), ErrEmptyTitle()));
      EXPECT_EQ(got.error().text(), "todo title is required");
    }
  }
}

TEST(TodoTest, EmptyTitleIsRecognisedWhenWrapped) {
  const base::Error wrapped = ErrEmptyTitle().Wrap("saving todo 7");
  EXPECT_TRUE(base::Is(wrapped, ErrEmptyTitle()));
  EXPECT_EQ(wrapped.text(), "saving todo 7: todo title is required");
  // Same text, but a separately made error, so it must not match.
  EXPECT_FALSE(base::Is(base::Internal("todo title is required"), ErrEmptyTitle()));
}

}  // namespace
}  // namespace quorrel::domain
