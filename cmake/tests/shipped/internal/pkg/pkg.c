/* Returns the fixed value 3, with no input or state. */
int pkg(void) { return 3; }
