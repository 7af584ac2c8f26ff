#include "base/uuid.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(Uuid, TextFormIsUpperCaseAndParsesBack) {
  const Uuid id{{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00}};
  EXPECT_EQ(id.uuidString(), "123E4567-E89B-12D3-A456-426614174000");
  EXPECT_EQ(Uuid::parse("123e4567-e89b-12d3-a456-426614174000"), id);
  EXPECT_TRUE(Uuid{}.isNil());
  EXPECT_FALSE(id.isNil());
  for (const char* bad : {"", "123E4567E89B12D3A456426614174000", "123E4567-E89B-12D3-A456-42661417400G",
                          "123E4567-E89B-12D3-A456_426614174000", "123E4567-E89B-12D3-A456-4266141740000"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavrel
