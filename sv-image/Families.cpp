#include "sv-image/Families.h"

#include "sv-image/Engine.h"

namespace svimage {

FamilyMakers FamilyMakers::builtIn() {
  FamilyMakers makers;
  makers.klein = &Engine::klein;
#ifdef SV_HAVE_ERNIE_FAMILY
  makers.ernie = &makeErnieFamily;
#endif
  return makers;
}

}  // namespace svimage
