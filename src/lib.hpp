// Process start-up.
#pragma once

namespace lw {

// Finds the data folder, starts the log and runs the program.
int run(int argc, char** argv);

}  // namespace lw
