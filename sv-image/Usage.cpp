/*
 * Holds the help text as one constant string, defined apart from the code that prints it or reads
 * the configuration. Including the header matters: a const at namespace scope is private to its
 * file unless an extern declaration comes first.
 */
#include "sv-image/Usage.h"

namespace svimage {

// The raw string begins right after its opening parenthesis, so the output has no blank first
// line, and it ends with a newline. Quotes and braces need no escapes, but a closing parenthesis
// directly followed by a double quote would end the text early. The defaults, such as 4 steps or
// guidance 1.0, are typed in by hand, so a changed default has to be changed here too.
const char* const usageText =
    R"(usage: sv-image --config JSON [--verbose] [--version]

The image engine. It reads one JSON request per line on standard input and writes one JSON event
per line on standard output; diagnostics go to standard error.

  --config JSON  the whole configuration, one JSON object given inline (required)
  --verbose      the libraries' warnings, download progress and model loads on standard error
  --version      answer {"event":"version",...} and exit (after a valid configuration)
  --help         this text

Configuration keys (a value of the wrong type counts as absent; "klein": FLUX.2 klein only):
  models_dir         absolute path of the models folder (required)
  family             flux2-klein-4b (default) or ernie-image-turbo
  transformer_quant  bf16, qint8 (default), int4, mxfp8, mxfp4 or nvfp4 (klein)
  text_quant         bf16, 8bit (default), 6bit or 4bit (klein)
  vae                small-decoder (default) or standard (klein)
  memory_profile     conservative, balanced or performance; anything else is automatic (klein)
  text_encoder_dir   a Qwen3 folder to load instead of looking one up or fetching it (klein)
  keep_text_encoder  true keeps the text encoder loaded between requests (false)
  vae_tile           the VAE decode's tile (klein) or strip height (ERNIE) in latent pixels; 0 is off
  free_between       true frees model memory after every request (false)
  vae_half           true decodes the VAE in bf16 (false; klein)
  steps              denoising steps of a request that names none (4)
  guidance           guidance of a request that names none (1.0)
  compute, dev_compute, dev_dump, dev_latents   ERNIE development keys

Requests, one JSON object per line:
  {"op":"gen","prompt":"...","out":"/abs/image.png"}  also id, width, height, steps, guidance,
                                                      seed, preview (a JPEG path)
  {"op":"load"}  {"op":"cancel"}  {"op":"quit"}

Example:
  build/sv-image/sv-image --config '{"models_dir":"/data/models"}'

More in README.md, sections "sv-image", "FLUX.2 klein" and "ERNIE demo".
)";

}  // namespace svimage
