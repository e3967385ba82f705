// Process entry: hands the process to run(), with the configuration the build option
// KESTRO_DEBUG_CONFIGURATION selected for this program (release unless it is on).
#include <string>
#include <vector>

#include "src/deployment/build_configuration.h"
#include "src/shell/run.h"

namespace {

#if KESTRO_DEBUG_CONFIGURATION
constexpr auto kConfiguration = kestro::appconfig::BuildConfiguration::debug();
#else
constexpr auto kConfiguration = kestro::appconfig::build_configuration();
#endif

}  // namespace

int main(int argc, char** argv) { return kestro::app::run(std::vector<std::string>(argv, argv + argc), kConfiguration); }
