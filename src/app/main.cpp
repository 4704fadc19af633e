// The program's entry: reads the command line and the environment, and builds the
// Manager. The window is added by the application shell.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/startup.h"

int main(int argc, char** argv) { return app::runMain(argc, argv); }
