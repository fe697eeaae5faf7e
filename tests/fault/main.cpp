// The fault suite runs as one program so that its figures add up over every scenario.
#include <gtest/gtest.h>

#include "figures.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new brisvane::fault::FiguresPrinter);
  return RUN_ALL_TESTS();
}
