#pragma once

namespace tandrel::shell::gtk {

// Builds the application and runs it until it quits; returns the exit status.
int run(int argc, char** argv);

}  // namespace tandrel::shell::gtk
