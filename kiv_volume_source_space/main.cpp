// Placeholder run driver.
int main() { return 1; }
