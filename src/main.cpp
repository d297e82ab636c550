#include "lib.hpp"

int main(int argc, char** argv) { return lw::run(argc, argv); }
