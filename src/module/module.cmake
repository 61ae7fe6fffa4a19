# The module shell: load and unload steps, and on Windows the DLL's entry point, its
# export table (.def) and its version block (.rc). Included from the top level, where the
# library target is defined.
set(QUINDRA_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(quindra_module STATIC ${QUINDRA_MODULE_DIR}/module_entry.cpp
                                  ${QUINDRA_MODULE_DIR}/class_library.cpp)
target_include_directories(quindra_module PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quindra_module PUBLIC quindra_flags)

if(WIN32)
  # On 32-bit x86 the __stdcall symbol is decorated (BMPFishEye@8); the export keeps the
  # plain name. No dllexport in the header, or both names would be exported.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QUINDRA_DEF_EXPORT "BMPFishEye = BMPFishEye@8")
  else()
    set(QUINDRA_DEF_EXPORT "BMPFishEye")
  endif()
  configure_file(${QUINDRA_MODULE_DIR}/QuindraBMPFishEye.def.in ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye.def @ONLY)
  configure_file(${QUINDRA_MODULE_DIR}/version.rc.in ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye.rc @ONLY)
  target_sources(QuindraBMPFishEye PRIVATE
    ${QUINDRA_MODULE_DIR}/dll_main.cpp
    ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye.def
    ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye.rc)
  target_link_libraries(QuindraBMPFishEye PRIVATE quindra_module)
  set_target_properties(QuindraBMPFishEye PROPERTIES PREFIX "" OUTPUT_NAME QuindraBMPFishEye
                                                     RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The linker's import library would define the undecorated __imp__BMPFishEye, which
    # a client compiled against the __stdcall declaration does not look for; dlltool -k
    # makes one whose decorated symbols import the plain name.
    if(NOT CMAKE_DLLTOOL)
      find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
    endif()
    set(QUINDRA_DEF_EXPORT "BMPFishEye@8")
    configure_file(${QUINDRA_MODULE_DIR}/QuindraBMPFishEye.def.in ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye-implib.def
                   @ONLY)
    add_custom_command(TARGET QuindraBMPFishEye POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} -k -d ${PROJECT_BINARY_DIR}/generated/QuindraBMPFishEye-implib.def
              -l $<TARGET_LINKER_FILE:QuindraBMPFishEye>
      VERBATIM)
  endif()
endif()
