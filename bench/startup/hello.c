/*
 * Prints one line and exits 0, leaving little but process startup to time.
 */
#include <stdio.h>
int main(void) {
  puts("hello");
  return 0;
}
