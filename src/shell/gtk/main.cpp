/*
 * Passes the arguments to run, whose result becomes the exit status.
 */
#include "shell/gtk/run.hpp"

int main(int argc, char** argv) { return tandrel::shell::gtk::run(argc, argv); }
