# WebP, TIFF, HEIC and AVIF through the tool (included from tests/CMakeLists.txt): the
# files are made and read with libwebp and libtiff themselves, and with libheif's own
# programs, never through the tool's codec code.
if(QUINDRA_CODECS_HAVE_WEBP AND QUINDRA_CODECS_HAVE_TIFF AND QUINDRA_CODECS_HAVE_HEIF)
  target_sources(quindra_cli_tests PRIVATE cli_more_formats_test.cpp)
  target_include_directories(quindra_cli_tests SYSTEM PRIVATE
    ${QUINDRA_WEBP_INCLUDE_DIR} ${QUINDRA_TIFF_INCLUDE_DIR})
  target_link_libraries(quindra_cli_tests PRIVATE ${QUINDRA_WEBPMUX_LIBRARY}
    ${QUINDRA_WEBPDEMUX_LIBRARY} ${QUINDRA_WEBP_LIBRARY} ${QUINDRA_TIFF_LIBRARY})
  # A build with every format fails the HEIC and AVIF tests where these are missing.
  find_program(QUINDRA_HEIF_ENC heif-enc)
  find_program(QUINDRA_HEIF_CONVERT heif-convert)
  set(_heif_enc "")
  set(_heif_convert "")
  if(QUINDRA_HEIF_ENC)
    set(_heif_enc ${QUINDRA_HEIF_ENC})
  endif()
  if(QUINDRA_HEIF_CONVERT)
    set(_heif_convert ${QUINDRA_HEIF_CONVERT})
  endif()
  target_compile_definitions(quindra_cli_tests PRIVATE QUINDRA_CLI_TEST_FORMATS=1
    QUINDRA_HEIF_ENC="${_heif_enc}" QUINDRA_HEIF_CONVERT="${_heif_convert}"
    QUINDRA_HEIF_SONAME="${QUINDRA_HEIF_SONAME}" QUINDRA_TIFF_SONAME="${QUINDRA_TIFF_SONAME}")
endif()
