// The program's entry: start-up reads the command line and the environment, runs
// the self-test when asked, and otherwise opens the window.
#include "app/startup.h"
#include "app/window.h"

int main(int argc, char** argv) { return app::runMain(argc, argv, app::runWindow); }
