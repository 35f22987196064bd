/*
 * Checks that a successful helper response serializes to exactly {"ok":true}.
 */
#include <gtest/gtest.h>

#include "helper_command.hpp"

TEST(HelperResponseWriter, WritesSuccess) {
  auto text = kolva::serialize_helper_response({.ok = true});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"ok":true})");
}
