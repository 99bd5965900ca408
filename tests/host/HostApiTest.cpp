#include <gtest/gtest.h>
#include "nimbra/Code.h"
TEST(Smoke, Builds) { EXPECT_EQ(nimbra::Codes::OK().value(), 200u); }
