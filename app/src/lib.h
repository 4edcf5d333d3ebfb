// Start-up and shut-down of the whole program.
#pragma once

namespace vellamor {

// Runs the program; returns the process exit code.
int run();

} // namespace vellamor
