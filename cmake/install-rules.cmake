include(CMakePackageConfigHelpers)

set(QUINDRA_INSTALL_TARGETS QuindraBMPFishEye)
if(TARGET QuindraBMPFishEye_static)
  list(APPEND QUINDRA_INSTALL_TARGETS QuindraBMPFishEye_static)
endif()
install(TARGETS ${QUINDRA_INSTALL_TARGETS} EXPORT QuindraBMPFishEyeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUINDRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuindraBMPFishEye)
install(EXPORT QuindraBMPFishEyeTargets NAMESPACE QuindraBMPFishEye::
  DESTINATION ${QUINDRA_CMAKE_DIR})
configure_package_config_file(cmake/QuindraBMPFishEyeConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEyeConfig.cmake
  INSTALL_DESTINATION ${QUINDRA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEyeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEyeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEyeConfigVersion.cmake
  DESTINATION ${QUINDRA_CMAKE_DIR})

# The static archive is linked with the C++ runtime and libm (pkg-config --static).
set(QUINDRA_PC_LIBS_PRIVATE "")
if(TARGET QuindraBMPFishEye_static)
  set(QUINDRA_PC_LIBS_PRIVATE "Libs.private: -lstdc++ -lm")
endif()

# Relative to the .pc file, so that an install with --prefix (or DESTDIR) stays usable.
file(RELATIVE_PATH QUINDRA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUINDRA_PC_TO_PREFIX "${QUINDRA_PC_TO_PREFIX}")
configure_file(cmake/QuindraBMPFishEye.pc.in ${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEye.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuindraBMPFishEye.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence, where Debian looks for it (/usr/share/doc/PACKAGE/copyright).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quindrabmpfisheye RENAME copyright)
