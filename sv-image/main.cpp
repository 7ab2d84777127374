/*
 * Applies the wait policy first, because the engine call never returns.
 */
#include "Platform/System/WaitPolicy.h"
#include "sv-image/Startup.h"

int main(int argc, char** argv) {
  platform::ensurePassiveWaitPolicy(argv);
  svimage::runImageEngine(argc, argv, svimage::FamilyMakers::builtIn());
}
