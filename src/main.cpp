#include "lib.hpp"

int main(int argc, char** argv) {
  return pavonix::run(argc, argv);
}
