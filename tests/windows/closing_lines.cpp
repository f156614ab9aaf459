// The last three commands of a completed run, through the same channel: an
// empty line, the closing message and an empty line.
#include "report/follow_up.h"

int main() {
  print_closing_lines();
  return 0;
}
