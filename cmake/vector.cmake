# Vector variants of the remap, beside the plain reference. Which ones are built follows
# from the compiler's target (so cross builds get the right set), not from the host.
option(QUINDRA_VECTOR "Build the vector variants of the remap (OFF: the plain reference only)" ON)

include(CheckCXXSourceCompiles)
function(quindra_target_is out condition)
  check_cxx_source_compiles("#if !(${condition})\n#error no\n#endif\nint main() { return 0; }" ${out})
endfunction()

set(quindra_sse2 0)
set(quindra_avx2 0)
set(quindra_neon 0)
set(quindra_wasm_simd 0)
if(QUINDRA_VECTOR)
  quindra_target_is(QUINDRA_TARGET_X86 "defined(__x86_64__) || defined(__i386__)")
  quindra_target_is(QUINDRA_TARGET_AARCH64 "defined(__aarch64__)")
  if(QUINDRA_TARGET_X86)
    # 32-bit x86 builds are given -msse2 by quindra_flags; x86-64 always has it.
    set(quindra_sse2 1)
    set(quindra_avx2 1)
    target_sources(quindra_core PRIVATE src/fisheye/fisheye_sse2.cpp src/fisheye/fisheye_avx2.cpp)
    # Only this file may use AVX2, and no FMA; it runs only after CPU detection.
    set_source_files_properties(src/fisheye/fisheye_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  elseif(QUINDRA_TARGET_AARCH64)
    set(quindra_neon 1)
    target_sources(quindra_core PRIVATE src/fisheye/fisheye_neon.cpp)
  elseif(EMSCRIPTEN)
    # A module with SIMD instructions does not load on an engine without them: the whole
    # module is built for SIMD, and the JavaScript loader falls back to a plain one.
    set(quindra_wasm_simd 1)
    target_compile_options(quindra_core PUBLIC -msimd128)
    target_sources(quindra_core PRIVATE src/fisheye/fisheye_wasm.cpp)
  endif()
endif()
target_compile_definitions(quindra_core PUBLIC
  QUINDRA_HAVE_SSE2=${quindra_sse2} QUINDRA_HAVE_AVX2=${quindra_avx2}
  QUINDRA_HAVE_NEON=${quindra_neon} QUINDRA_HAVE_WASM_SIMD=${quindra_wasm_simd})
