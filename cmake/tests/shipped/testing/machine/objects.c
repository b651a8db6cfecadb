/* Returns the fixed value 2; machine.h does not declare it. */
int test_machine_object(void) { return 2; }
