#include <gtest/gtest.h>
#include "base/context.h"
TEST(Smoke, Builds) { base::Context c; EXPECT_FALSE(c.done()); }
