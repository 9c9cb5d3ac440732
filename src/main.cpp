/*
 * Entry point: it hands the arguments to pavonix::run and exits with its result.
 */
#include "transports/command_line.hpp"

int main(int argc, char** argv) {
  return pavonix::run(argc, argv);
}
