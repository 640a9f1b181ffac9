// Placeholder: writes an empty file until the icosahedron generator lands.
#include <cstdio>
int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  std::fclose(f);
  return 0;
}
