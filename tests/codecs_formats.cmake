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

  # Against other programs: Pillow for WebP and TIFF, libheif's heif-enc and heif-convert
  # for HEIC and AVIF. Debian's interpreter has Pillow; a build with all the formats
  # fails this test where Pillow or the programs are missing.
  if(QUINDRA_CODECS_HAVE_WEBP AND QUINDRA_CODECS_HAVE_TIFF AND QUINDRA_CODECS_HAVE_HEIF AND
     NOT CMAKE_CROSSCOMPILING)
    add_executable(quindra_codecs_probe codecs_probe.cpp)
    target_link_libraries(quindra_codecs_probe PRIVATE quindra_codecs)
    if(DEFINED Python3_EXECUTABLE)
      set(_crosscheck_python ${Python3_EXECUTABLE})
    elseif(EXISTS /usr/bin/python3)
      set(_crosscheck_python /usr/bin/python3)
    else()
      set(_crosscheck_python python3)
    endif()
    quindra_add_test(codecs.crosscheck LABELS codecs
      COMMAND ${_crosscheck_python} ${CMAKE_CURRENT_SOURCE_DIR}/codecs_crosscheck.py
              $<TARGET_FILE:quindra_codecs_probe>)
  endif()
endif()
