/*
 * Holds the help text of the command line program as one constant string: the options, the shape
 * of the configuration, the requests with an example line each, and a sample call. It is plain
 * data that nothing here checks against the parser, so a change to the options, the request keys
 * or the model families has to be made in this text by hand.
 */
#include "sv-audio/Engine/Usage.h"

namespace svaudio {

// A raw literal keeps quotes, backslashes and line breaks as typed, so the JSON examples need no
// escapes and the indentation is part of the output. The text starts right after the opening
// bracket, without an empty first line, and ends with a line break. A closing bracket directly
// followed by a double quote would end the literal early.
const char* const usageText =
    R"(usage: sv-audio --config JSON [--verbose] [--version]

The audio engine. It reads one JSON request per line on standard input and writes one JSON event
per line on standard output; diagnostics go to standard error.

  --config JSON  the whole configuration, one JSON object given inline (required)
  --verbose      the kernel level, a line per network a model load reads, the libraries'
                 informational lines and the audio decoder's, on standard error (without it a
                 request that succeeds writes nothing there but a line for damaged files)
  --version      print "sv-audio 1" and exit
  --help         this text

Configuration: {"stt":[{"family":F,"dir":D},...],"tts":[{"family":F,"dir":D},...]}
  stt   recognisers, the first one the default: family "whisper" (a folder written by
        whisper-convert) or "parakeet" (written by parakeet-convert)
  tts   speech: family "qwen3-tts", a folder written by qwen3-tts-convert (talker/, tokenizer/,
        voices/ with <name>.wav and <name>.txt)
  Both lists are required and may be empty; dir is a folder path.

Requests, one JSON object per line (id is echoed in every event):
  {"op":"transcribe","in":"/abs/audio.wav"}  or "pcm" (base64 16-bit mono 16 kHz); lang, model
  {"op":"speak","text":"...","out":"/abs/speech.wav","voice":"woman-1"}  lang, model, check
  {"op":"join","out":"/abs/all.m4a","parts":[{"path":"/abs/a.wav"},{"pause":0.5}]}
        every file after the first part gets 0.35 s of silence before it
  {"op":"warm"}  {"op":"unload","what":"stt"}  {"op":"cancel"}  {"op":"quit"}

Example:
  build/sv-audio/sv-audio --config '{"stt":[{"family":"whisper","dir":"/models/whisper"}],"tts":[]}'

More in README.md, sections "sv-audio", "Whisper models", "Parakeet models" and
"Qwen3-TTS models".
)";

}  // namespace svaudio
