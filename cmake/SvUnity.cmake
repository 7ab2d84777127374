# Unity builds: each target's sources compile in batches, one translation unit a batch, so the
# headers they share are parsed and their inline functions and templates compiled once a batch
# rather than once a file (eight of the LoRA trainer's files: 39 s apart, 15 s together).
# SV_UNITY=OFF builds every file on its own.
#
# A file that cannot share a unit with its neighbours compiles alone: it defines a name of its own
# (in an anonymous namespace, or a local alias) that another file of its target also defines, or
# its calls become ambiguous beside another file's helpers. A new clash shows as a redefinition
# or an ambiguity in a Unity/unity_N_cxx.cxx: rename the helper, or add the file here.
option(SV_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${SV_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
if(SV_UNITY)
  # GCC takes every file a unit includes for a header, and a header's class that uses a type of
  # the anonymous namespace (a test's fixture, a file's own helper) is a fault only in a header.
  add_compile_options(-Wno-subobject-linkage)
endif()

set(SV_UNITY_ALONE
  FluxTextEncoders/VLM/MistralVLMConfig.cpp
  FluxTextEncoders/Configuration/Qwen35Config.cpp
  FluxTextEncoders/Configuration/Qwen3Config.cpp
  FluxTextEncoders/Loading/TextEncoderModelLocations.cpp
  Tensor/Backend/FewQueryAttention.cpp
  Tensor/Backend/CachedAttention.cpp
  Flux2Core/Configuration/Quantization.cpp
  Flux2Core/Loading/Flux2WeightLoaderError.cpp
  Flux2Core/Training/Control/TrainingSession.cpp
  Flux2Core/Transformer/Flux2Transformer2DModel.cpp
  Flux2Core/Loading/KleinTextEncoder.cpp
  Flux2Core/Training/LoRATrainingHelper.cpp
  Flux2Core/Scheduler/FlowMatchEulerScheduler.cpp
  Platform/Tokenizers/PreTokenizer.cpp
  Platform/Hub/HubEndpoint.cpp
  Platform/Files/StaleTemporaries.cpp
  sv-audio/Engine/Transcription.cpp
  Qwen3TTS/Qwen3TTSVoiceClone.cpp
  Qwen3TTS/Qwen3TTSGeneration.cpp
  ParakeetASR/ParakeetWindowStitcher.cpp
  MLXProfiler/ProfilingSession.cpp
  tests/FluxTextEncoders/Model/Qwen35ModelTests.cpp
  tests/Platform/Image/ImageLogTests.cpp
  tests/Flux2Core/MemoryConfigTests.cpp
  tests/ErnieImage/ErnieTransformerTests.cpp
  tests/Tensor/Core/TransformerTests.cpp
  tests/tools/WhisperConvertTests.cpp
  tests/tools/Qwen3TTSConvertTests.cpp
  tests/Qwen3TTS/NetworkTests.cpp
)

# Source properties belong to the folder whose targets use them: set in every folder.
function(sv_unity_alone)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(queue ${CMAKE_SOURCE_DIR})
  while(queue)
    list(POP_FRONT queue dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${children})
    list(APPEND queue ${children})
  endwhile()
  set(files ${SV_UNITY_ALONE})
  list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
