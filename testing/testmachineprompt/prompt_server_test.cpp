#include <gtest/gtest.h>
TEST(PromptServer, Placeholder) {}
