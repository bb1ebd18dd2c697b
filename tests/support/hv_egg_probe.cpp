// A stand-in for a shipped program in the egg tests: prints its real and effective user, its
// environment, and a line on standard error; with an argument it also writes the first line
// to that file, so a test sees that it ran.
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  char line[64];
  snprintf(line, sizeof(line), "ruid=%u euid=%u", static_cast<unsigned>(getuid()),
           static_cast<unsigned>(geteuid()));
  printf("%s\n", line);
  for (char** e = environ; *e != nullptr; ++e) printf("env %s\n", *e);
  fflush(stdout);
  fprintf(stderr, "probe done\n");
  if (argc > 1) {
    FILE* f = fopen(argv[1], "w");
    if (f == nullptr) return 1;
    fprintf(f, "%s\n", line);
    fclose(f);
  }
  return 0;
}
