#include "sv-image/Startup.h"

int main(int argc, char** argv) { svimage::runImageEngine(argc, argv, svimage::FamilyMakers::builtIn()); }
