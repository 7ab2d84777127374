// The engine process with the scripted test models in place of the real families.
#include "sv-audio/Engine/Process.h"
#include "tests/sv-audio/TestModels.h"

int main(int argc, char** argv) { return svaudio::runProcess(argc, argv, testmodels::families()); }
