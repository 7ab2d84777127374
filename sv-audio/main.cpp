// sv-audio: the audio engine process. The model families whose wrappers are not part of this
// build answer the requests that need them with the "failed" code.
#include "sv-audio/Engine/Process.h"
#include "sv-audio/Engine/Qwen3Speaking.h"

int main(int argc, char** argv) {
  svaudio::ModelFamilies families;
  families.qwen3tts = svaudio::Qwen3Speaking::load;
  return svaudio::runProcess(argc, argv, families);
}
