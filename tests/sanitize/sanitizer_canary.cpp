// A program with the faults the sanitizer build must stop at, chosen by its argument: "overflow"
// (signed integer overflow), "heap" (a read past the end of a heap array) or "none".

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Values from the command line, so that the compiler cannot see the faults coming.
  const int one = argc - 1;
  if (std::strcmp(argv[1], "overflow") == 0) {
    int value = INT_MAX - std::atoi("0");
    value += one;
    std::printf("%d\n", value);
  } else if (std::strcmp(argv[1], "heap") == 0) {
    std::vector<int> values(4, 1);
    std::printf("%d\n", values.data()[3 + one]);
  }
  std::printf("still running\n");
  return 0;
}
