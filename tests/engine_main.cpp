#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // Take the locale from the environment, as the program does, so that tests registered with another
    // LC_ALL really run under it.
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
