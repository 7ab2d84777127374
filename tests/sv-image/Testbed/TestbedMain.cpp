// The engine process with the test pipeline in place of every model family, for the process
// tests. SV_TESTBED_NO_FAMILIES=1 runs it with no family at all.
#include "sv-image/Startup.h"
#include "tests/sv-image/Testbed/TestPipeline.h"

#include <cstdlib>

int main(int argc, char** argv) {
  svimage::FamilyMakers makers;
  if (std::getenv("SV_TESTBED_NO_FAMILIES") == nullptr) {
    const auto make = [](const svimage::Config& cfg) -> std::unique_ptr<svimage::FamilyPipeline> {
      return std::make_unique<svimage::testbed::TestPipeline>(cfg);
    };
    makers.klein = make;
    makers.ernie = make;
  }
  svimage::runImageEngine(argc, argv, makers);
}
