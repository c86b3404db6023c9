// The main of the GoogleTest executables whose tests need an application object: paths of the
// executable, pictures, fonts and sounds all ask for one, and Qt allows one per process.

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // CTest runs the tests offscreen; its discovery run (--gtest_list_tests) has no display either.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt takes its own options out of argv first, GoogleTest then takes its own.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
