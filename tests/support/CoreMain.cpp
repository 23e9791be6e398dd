// The main of the test programs that need an event loop but no window.
#include <QCoreApplication>

#include "support/TestMain.h"

int main(int argc, char** argv) { return tarvelo::test::RunAllTestsUnder<QCoreApplication>(argc, argv); }
