// Process entry: hands the process to run().
#include <string>
#include <vector>

#include "src/shell/run.h"

int main(int argc, char** argv) { return kestro::app::run(std::vector<std::string>(argv, argv + argc)); }
