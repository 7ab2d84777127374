#include "sv-audio/Engine/CancelFlag.h"

namespace svaudio {

CancelFlag& cancelFlag() {
  static CancelFlag flag;
  return flag;
}

}  // namespace svaudio
