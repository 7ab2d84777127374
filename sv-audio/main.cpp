// sv-audio: the audio engine process. The model families whose wrappers are not part of this
// build answer the requests that need them with the "failed" code.
#include "Platform/System/WaitPolicy.h"
#include "sv-audio/Engine/Process.h"
#include "sv-audio/Engine/Qwen3Speaking.h"
#include "sv-audio/Engine/RecogniserHearing.h"

int main(int argc, char** argv) {
  platform::ensurePassiveWaitPolicy(argv);
  svaudio::ModelFamilies families;
  families.parakeet = svaudio::RecogniserHearing::parakeet;
  families.qwen3tts = svaudio::Qwen3Speaking::load;
  families.whisper = svaudio::RecogniserHearing::whisper;
  return svaudio::runProcess(argc, argv, families);
}
