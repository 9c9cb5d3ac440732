#pragma once

namespace pavonix {

// The program: logging, command line, start-up, then the window or the server. Returns the
// process exit status.
int run(int argc, char** argv);

}  // namespace pavonix
