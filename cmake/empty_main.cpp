// Entry point of the link checks of the subsystem libraries.
int main() { return 0; }
