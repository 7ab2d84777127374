# Unity builds: each target's sources compile in batches, one translation unit a batch, so the
# headers they share are parsed and their inline functions and templates compiled once a batch
# rather than once a file (eight of the LoRA trainer's files: 39 s apart, 15 s together).
# SV_UNITY=OFF builds every file on its own.
#
# A file that cannot share a unit with its neighbours compiles alone: it defines a name of its own
# (in an anonymous namespace, or a local alias) that another file of its target also defines, or
# its calls become ambiguous beside another file's helpers. A new clash shows as a redefinition
# or an ambiguity in a Unity/unity_N_cxx.cxx: rename the helper, or add the file here.
#
# GCC takes every file a unit includes for a header, and reports a class of a header with a member
# or base of an anonymous namespace's type (-Wsubobject-linkage), which in a header breaks the
# one-definition rule. In a source file compiled once it does not: a library's source that defines
# such a class (its own state behind a header's pointer) compiles alone, so the warning keeps
# meaning what it says in every unit; the tests, whose fixtures sit in the anonymous namespace with
# their TEST_Fs deriving from them, build with it off in batches (cmake/SvHelpers.cmake).
option(SV_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${SV_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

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
  # Each defines its state's class with fields of its anonymous namespace's types.
  Platform/Files/InputFile.cpp
  Platform/Media/AacWriter.cpp
  AudioCommon/LiveAudio/FullDuplexPlayback.cpp
  tests/FluxTextEncoders/Model/Qwen35ModelTests.cpp
  tests/Platform/Image/ImageLogTests.cpp
  tests/Flux2Core/MemoryConfigTests.cpp
  tests/ErnieImage/ErnieTransformerTests.cpp
  tests/Tensor/Core/TransformerTests.cpp
  tests/tools/WhisperConvertTests.cpp
  tests/tools/Qwen3TTSConvertTests.cpp
  tests/Qwen3TTS/NetworkTests.cpp
)

# Every folder of the build, the top one first.
function(sv_build_folders out)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(queue ${CMAKE_SOURCE_DIR})
  while(queue)
    list(POP_FRONT queue dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${children})
    list(APPEND queue ${children})
  endwhile()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Source properties belong to the folder whose targets use them: set in every folder.
function(sv_unity_alone)
  sv_build_folders(dirs)
  set(files ${SV_UNITY_ALONE})
  list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${files} DIRECTORY ${dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# A using-directive at namespace scope reaches every later file of its batch, where a name it
# brings in can become the better match of an unqualified call without a word: the build fails on
# one (scripts/check-using-directives), reading the sources again whenever one of them changes.
function(sv_check_using_directives)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  sv_build_folders(dirs)
  set(sources)
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(files ${target} SOURCES)
      if(NOT files)
        continue()
      endif()
      get_target_property(base ${target} SOURCE_DIR)
      foreach(file IN LISTS files)
        cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${base} NORMALIZE)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${file} NORMALIZE inside)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${file} NORMALIZE generated)
        if(inside AND NOT generated AND file MATCHES "\\.cpp$")
          list(APPEND sources ${file})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(JOIN sources "\n" listed)
  set(list ${CMAKE_BINARY_DIR}/using-directives.sources)
  file(GENERATE OUTPUT ${list} CONTENT "${listed}\n")
  set(script ${CMAKE_SOURCE_DIR}/scripts/check-using-directives)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/using-directives.checked
    COMMAND Python3::Interpreter ${script} --list ${list} --stamp ${CMAKE_BINARY_DIR}/using-directives.checked
    DEPENDS ${script} ${list} ${sources}
    COMMENT "No using-directive at namespace scope in the sources"
    VERBATIM)
  add_custom_target(SvUsingDirectives ALL DEPENDS ${CMAKE_BINARY_DIR}/using-directives.checked)
endfunction()
