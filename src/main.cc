// orvane-upgrade: converts one Orvane 0.99 data file to the 1.00 format, in place.
#include "converter/command_line.h"

int main(int argc, char** argv) { return orvane::converter::RunCommandLine(argc, argv); }
