#include <cstdio>

// Placeholder until the program is wired together: it says so and serves nothing.
int main() {
  std::fputs("tavrel: not built yet; this placeholder serves nothing\n", stderr);
  return 1;
}
