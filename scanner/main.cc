/*
 * Runs the scanner; stdout's buffer is static so it outlives main.
 */
#include <cstdio>

#include "scanner/report.h"

int main(int argc, char** argv) {
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return bastrel::scanner::run_tressick(argc, argv, stdout, stderr);
}
