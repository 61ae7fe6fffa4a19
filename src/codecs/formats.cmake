# WebP, TIFF, HEIF and AVIF in the codec library, each through its own library, under
# the codecs option: ON requires them all, AUTO builds those found and names the others
# in one configure line, OFF builds none. Included from the codec library's CMake file.
if(NOT DEFINED QUINDRA_CODECS)
  set(QUINDRA_CODECS AUTO)
endif()

set(_formats_have_webp OFF)
set(_formats_have_tiff OFF)
set(_formats_have_heif OFF)
if(NOT QUINDRA_CODECS STREQUAL "OFF")
  # find_* rather than pkg-config alone: a cross build then sees only the target's own
  # libraries (the toolchains search their root path only) and leaves the formats out.
  find_path(QUINDRA_WEBP_INCLUDE_DIR webp/decode.h)
  find_library(QUINDRA_WEBP_LIBRARY NAMES webp)
  find_library(QUINDRA_WEBPDEMUX_LIBRARY NAMES webpdemux)
  find_library(QUINDRA_WEBPMUX_LIBRARY NAMES webpmux)
  find_path(QUINDRA_TIFF_INCLUDE_DIR tiffio.h)
  find_library(QUINDRA_TIFF_LIBRARY NAMES tiff)
  # A TIFF's EXIF directory becomes an EXIF block through libexif.
  find_path(QUINDRA_EXIF_INCLUDE_DIR libexif/exif-data.h)
  find_library(QUINDRA_EXIF_LIBRARY NAMES exif)
  find_path(QUINDRA_HEIF_INCLUDE_DIR libheif/heif.h)
  find_library(QUINDRA_HEIF_LIBRARY NAMES heif)

  set(_formats_missing "")
  if(QUINDRA_WEBP_INCLUDE_DIR AND QUINDRA_WEBP_LIBRARY AND QUINDRA_WEBPDEMUX_LIBRARY
     AND QUINDRA_WEBPMUX_LIBRARY)
    set(_formats_have_webp ON)
  else()
    list(APPEND _formats_missing "WebP (libwebp-dev)")
  endif()
  if(QUINDRA_TIFF_INCLUDE_DIR AND QUINDRA_TIFF_LIBRARY AND QUINDRA_EXIF_INCLUDE_DIR AND
     QUINDRA_EXIF_LIBRARY)
    set(_formats_have_tiff ON)
  else()
    list(APPEND _formats_missing "TIFF (libtiff-dev, libexif-dev)")
  endif()
  if(QUINDRA_HEIF_INCLUDE_DIR AND QUINDRA_HEIF_LIBRARY)
    set(_formats_have_heif ON)
  else()
    list(APPEND _formats_missing "HEIF and AVIF (libheif-dev)")
  endif()
  if(NOT _formats_missing STREQUAL "")
    list(JOIN _formats_missing ", " _formats_missing_text)
    if(QUINDRA_CODECS STREQUAL "ON")
      message(FATAL_ERROR "QUINDRA_CODECS=ON but these are not found: ${_formats_missing_text}")
    endif()
    message(STATUS "Codecs: no ${_formats_missing_text} in this build (not found)")
  endif()
endif()

# The soname of `library`, which the codec opens when its first file comes (see
# lazy_library.hpp), into `out`; also cached as `out`, for the tests.
function(quindra_lazy_library source out library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE _dynamic ERROR_QUIET)
  if(NOT _dynamic MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no soname in ${library}")
  endif()
  set(${out} ${CMAKE_MATCH_1} CACHE INTERNAL "the soname ${source} opens")
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS ${out}="${CMAKE_MATCH_1}")
  target_link_libraries(quindra_codecs PRIVATE ${CMAKE_DL_LIBS})
endfunction()

if(_formats_have_webp)
  target_sources(quindra_codecs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/webp.cpp)
  target_include_directories(quindra_codecs SYSTEM PRIVATE ${QUINDRA_WEBP_INCLUDE_DIR})
  target_link_libraries(quindra_codecs PRIVATE
    ${QUINDRA_WEBPMUX_LIBRARY} ${QUINDRA_WEBPDEMUX_LIBRARY} ${QUINDRA_WEBP_LIBRARY})
  target_compile_definitions(quindra_codecs PUBLIC QUINDRA_HAVE_WEBP=1)
endif()
if(_formats_have_tiff)
  target_sources(quindra_codecs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tiff.cpp)
  target_include_directories(quindra_codecs SYSTEM PRIVATE ${QUINDRA_TIFF_INCLUDE_DIR}
                             ${QUINDRA_EXIF_INCLUDE_DIR})
  target_link_libraries(quindra_codecs PRIVATE ${QUINDRA_EXIF_LIBRARY})
  quindra_lazy_library(${CMAKE_CURRENT_LIST_DIR}/tiff.cpp QUINDRA_TIFF_SONAME ${QUINDRA_TIFF_LIBRARY})
  target_compile_definitions(quindra_codecs PUBLIC QUINDRA_HAVE_TIFF=1)
endif()
if(_formats_have_heif)
  target_sources(quindra_codecs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/heif.cpp)
  target_include_directories(quindra_codecs SYSTEM PRIVATE ${QUINDRA_HEIF_INCLUDE_DIR})
  quindra_lazy_library(${CMAKE_CURRENT_LIST_DIR}/heif.cpp QUINDRA_HEIF_SONAME ${QUINDRA_HEIF_LIBRARY})
  target_compile_definitions(quindra_codecs PUBLIC QUINDRA_HAVE_HEIF=1)
  # libheif reads HEIC and AVIF wherever it has their decoders, but writes each only with
  # an encoder plugin; ask the library once, here, which it has. A cross build cannot
  # run the probe and leaves the answer to the encoder at run time.
  if(NOT CMAKE_CROSSCOMPILING AND NOT DEFINED QUINDRA_HEIF_ENCODERS)
    set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/heif_encoder_probe)
    file(WRITE ${_probe_dir}/probe.c [[
#include <stdio.h>
#include <libheif/heif.h>
int main(void) {
  heif_init(NULL);
  if (heif_have_encoder_for_format(heif_compression_HEVC)) printf("HEVC;");
  if (heif_have_encoder_for_format(heif_compression_AV1)) printf("AV1;");
  heif_deinit();
  return 0;
}
]])
    try_run(_probe_ran _probe_built ${_probe_dir} ${_probe_dir}/probe.c
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${QUINDRA_HEIF_INCLUDE_DIR}"
            LINK_LIBRARIES ${QUINDRA_HEIF_LIBRARY}
            RUN_OUTPUT_VARIABLE _probe_output)
    if(_probe_built AND _probe_ran EQUAL 0)
      set(QUINDRA_HEIF_ENCODERS "${_probe_output}" CACHE INTERNAL "libheif's encoders")
    else()
      set(QUINDRA_HEIF_ENCODERS "HEVC;AV1" CACHE INTERNAL "libheif's encoders")
    endif()
  elseif(NOT DEFINED QUINDRA_HEIF_ENCODERS)
    set(QUINDRA_HEIF_ENCODERS "HEVC;AV1")
  endif()
  set(_heif_writes "")
  if("HEVC" IN_LIST QUINDRA_HEIF_ENCODERS)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/heif.cpp APPEND PROPERTY
                 COMPILE_DEFINITIONS QUINDRA_HEIF_WRITES_HEIC=1)
    list(APPEND _heif_writes HEIC)
  endif()
  if("AV1" IN_LIST QUINDRA_HEIF_ENCODERS)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/heif.cpp APPEND PROPERTY
                 COMPILE_DEFINITIONS QUINDRA_HEIF_WRITES_AVIF=1)
    list(APPEND _heif_writes AVIF)
  endif()
  if(NOT "HEIC" IN_LIST _heif_writes OR NOT "AVIF" IN_LIST _heif_writes)
    list(JOIN _heif_writes " and " _heif_writes_text)
    if(_heif_writes_text STREQUAL "")
      set(_heif_writes_text "neither")
    endif()
    message(STATUS "Codecs: libheif writes ${_heif_writes_text} of HEIC and AVIF here")
  endif()
endif()

set(QUINDRA_CODECS_HAVE_WEBP ${_formats_have_webp} CACHE INTERNAL "WebP in the codecs")
set(QUINDRA_CODECS_HAVE_TIFF ${_formats_have_tiff} CACHE INTERNAL "TIFF in the codecs")
set(QUINDRA_CODECS_HAVE_HEIF ${_formats_have_heif} CACHE INTERNAL "HEIF and AVIF in the codecs")
