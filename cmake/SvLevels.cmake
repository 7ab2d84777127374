# Kernel levels: the instruction sets the array library's kernels are compiled for. The rest of the
# build targets the lowest level; each kernel source is compiled once per level into a namespace
# of its own (tensor::backend::<level>), and Tensor/Backend/Dispatch.cpp picks one level's table of
# entry points once per process from what the processor has (capped by SV_CPU_ISA).
#   avx2         AVX2, FMA, F16C (x86-64-v3): every processor the build runs on
#   avx512       AVX-512 F, BW, CD, DQ, VL (x86-64-v4)
#   avx512_bf16  avx512 with BF16, VNNI and VBMI (the processors that have bfloat16 dot products)
# Tuning stays generic on every level: a level's code inlines the standard library's and our own
# headers' functions only when both are compiled for the same tuning (see Tensor/Backend/Level.h).
set(SV_KERNEL_LEVELS avx2 avx512 avx512_bf16)
set(SV_LEVEL_OPTIONS_avx2 -march=x86-64-v3 -mtune=generic)
set(SV_LEVEL_OPTIONS_avx512 -march=x86-64-v4 -mtune=generic)
set(SV_LEVEL_OPTIONS_avx512_bf16 -march=x86-64-v4 -mtune=generic -mavx512bf16 -mavx512vnni -mavx512vbmi)

# sv_level_objects(<name> SOURCES <files...> [LIBS <libs...>] [TESTS])
# Compiles SOURCES once per level into object libraries <name>_<level> and sets <name>_OBJECTS in
# the caller to all of their objects. Every source gets Tensor/Backend/Level.h first, which
# includes the headers shared with the rest of the build under the lowest level's target and
# defines SV_LEVEL (the level's namespace name) and SV_LEVEL_INDEX (its tensor::backend::KernelLevel).
# LIBS give the usage requirements (include folders, flags); TESTS also takes GoogleTest's headers
# in under the lowest level's target.
function(sv_level_objects name)
  cmake_parse_arguments(ARG "TESTS" "" "SOURCES;LIBS" ${ARGN})
  set(objects)
  set(index 0)
  foreach(level IN LISTS SV_KERNEL_LEVELS)
    set(target ${name}_${level})
    add_library(${target} OBJECT ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_compile_definitions(${target} PRIVATE SV_LEVEL=${level} SV_LEVEL_INDEX=${index})
    if(ARG_TESTS)
      target_compile_definitions(${target} PRIVATE SV_LEVEL_TESTS=1)
    endif()
    target_compile_options(${target} PRIVATE ${SV_LEVEL_OPTIONS_${level}}
                           -include ${CMAKE_SOURCE_DIR}/Tensor/Backend/Level.h)
    # The AddressSanitizer build checks the image engine's front end and the platform layers,
    # which run no model: the kernels stay uninstrumented there, since instrumenting their
    # templates took half of that build's time.
    if(SV_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=address,undefined)
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
    math(EXPR index "${index} + 1")
  endforeach()
  set(${name}_OBJECTS ${objects} PARENT_SCOPE)
endfunction()
