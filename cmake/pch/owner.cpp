// Owns a precompiled header that other targets of the same kind reuse; it
// has no code of its own.
int main() { return 0; }
