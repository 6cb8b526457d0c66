/*
 * Hands the command line to tandrel::app::run and returns its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return tandrel::app::run(argc, argv); }
