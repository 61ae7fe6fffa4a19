# Debian packages: `cpack -G DEB` in a release build tree (see scripts/ci/15-package.sh).
# Included at the end of the top-level directory, once every install rule exists:
#   quindrabmpfisheye   everything installed without a component: the library (shared and
#                       static), its header, the tool, the man page, the pkg-config file
#                       and the CMake package
#   python3-quindra     the files installed with COMPONENT python, when there are any
# Dependencies come from dpkg-shlibdeps (package dpkg-dev; CPack also needs `file`).
set(CPACK_PACKAGE_NAME quindrabmpfisheye)
set(CPACK_PACKAGE_VENDOR "the QuindraBMPFishEye developers")
set(CPACK_PACKAGE_CONTACT "the QuindraBMPFishEye developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Files installed without a component belong to "Unspecified": the main package.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libQuindraBMPFishEye.so.1, and ldconfig run on install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# CPack puts the one summary line before each package's description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fisheye distortion of 24-bit BMP images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libQuindraBMPFishEye exports one C function, BMPFishEye(inputPath, outputPath),
that reads an uncompressed 24-bit BMP file, magnifies the centre of the picture
and writes the result as a BMP file, bit for bit the same on every platform.

This package holds the shared library and a static archive, the C header, the
pkg-config file and the CMake package, and the command-line tool quindra-fisheye
with its manual page.")

get_cmake_property(quindra_components COMPONENTS)
if("python" IN_LIST quindra_components)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quindra)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  if(NOT DEFINED CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
  endif()
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "The Python package quindra: the fisheye effect on numpy arrays and on files,
bit for bit the same as libQuindraBMPFishEye.")
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-quindra RENAME copyright
    COMPONENT python)
endif()

include(CPack)
