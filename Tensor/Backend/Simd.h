#pragma once
// The x86 intrinsics, for every backend file that uses them. GCC's AVX-512 headers start masked
// operations from deliberately undefined registers (_mm512_undefined_*), which it then reports as
// maybe uninitialised wherever such an intrinsic is inlined; the warnings point into the headers,
// so silencing them for the headers' lines alone keeps them on for the code that uses them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
