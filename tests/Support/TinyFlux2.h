#pragma once
// Tiny FLUX.2 networks' sizes shared by the network, loading and training tests.
#include "Flux2Core/Configuration/VAEConfig.h"

namespace flux2::testing {

// Two stages of 8 channels, one residual block per stage, 2 groups, 4 latent channels.
inline VAEConfig tinyVAEConfig() {
  VAEConfig c;
  c.latentChannels = 4;
  c.blockOutChannels = {8, 8};
  c.layersPerBlock = 1;
  c.normNumGroups = 2;
  return c;
}

}  // namespace flux2::testing
