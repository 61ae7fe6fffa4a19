# The WebP, TIFF, HEIC and AVIF codecs in-process (included from tests/CMakeLists.txt).
if(TARGET quindra_codecs AND (QUINDRA_CODECS_HAVE_WEBP OR QUINDRA_CODECS_HAVE_TIFF OR
                              QUINDRA_CODECS_HAVE_HEIF))
  add_executable(quindra_codecs_formats_tests codecs_formats_test.cpp)
  target_link_libraries(quindra_codecs_formats_tests PRIVATE quindra_codecs GTest::gtest_main)
  if(QUINDRA_CODECS_HAVE_TIFF)
    # TIFFs of other layouts are made with libtiff itself.
    target_include_directories(quindra_codecs_formats_tests SYSTEM PRIVATE
                               ${QUINDRA_TIFF_INCLUDE_DIR})
    target_link_libraries(quindra_codecs_formats_tests PRIVATE ${QUINDRA_TIFF_LIBRARY})
  endif()
  quindra_discover_tests(quindra_codecs_formats_tests PREFIX codecs. LABELS codecs unit)
endif()
