// The program's entry: the command line (`pavonix`, `pavonix serve`, `pavonix invoke`).
#pragma once

namespace pavonix {

// Logging, the command line, start-up, then the window, the server or one command. Returns the
// process exit status.
int run(int argc, char** argv);

}  // namespace pavonix
