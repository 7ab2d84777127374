/*
 * Picks the pipeline makers at compile time: without its macro, a family's maker stays an empty
 * std::function.
 */
#include "sv-image/Families.h"

#include "sv-image/Engine.h"

namespace svimage {

FamilyMakers FamilyMakers::builtIn() {
  FamilyMakers makers;
#ifdef SV_HAVE_KLEIN_FAMILY
  makers.klein = &Engine::klein;
#endif
#ifdef SV_HAVE_ERNIE_FAMILY
  makers.ernie = &makeErnieFamily;
#endif
  return makers;
}

}  // namespace svimage
