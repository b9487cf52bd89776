#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The runs report through the event loop of the thread that owns them; no window needed.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
