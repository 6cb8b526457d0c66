#include "app/run.hpp"

int main(int argc, char** argv) { return tandrel::run(argc, argv); }
