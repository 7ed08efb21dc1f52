#include <fmt/core.h>

int main(int argc, char** argv) {
  (void)argv;
  fmt::print("tarvik-helper {}\n", TARVIK_VERSION);
  return argc > 1 ? 2 : 0;
}
