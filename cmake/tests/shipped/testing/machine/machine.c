/* Returns the fixed value 1; machine.h declares it for callers. */
int test_machine(void) { return 1; }
