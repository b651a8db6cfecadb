/* Only a declaration, so including it twice without a guard is harmless. */
int test_machine(void);
