/* Returns the fixed value 4, with no input or state. */
int pkg_fake(void) { return 4; }
