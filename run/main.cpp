#include "run/run_driver.h"
#include "run/run_settings.h"

// The command line is not read: the run's settings are built in.
int main() { return run_trace(built_in_settings()); }
