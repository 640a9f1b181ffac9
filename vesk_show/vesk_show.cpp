// Placeholder inspector.
int main() { return 1; }
