#include "korvel/cli.hpp"

int main(int argc, char** argv) { return korvel::cli::console_main(argc, argv); }
