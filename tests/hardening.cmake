# Fault injection, large offsets and concurrent calls (included from tests/CMakeLists.txt).
if(NOT WIN32)
  add_executable(quindra_fault_tests fault_test.cpp)
  target_link_libraries(quindra_fault_tests PRIVATE quindra_test_support quindra_entry_static
                        GTest::gtest_main Threads::Threads)
  quindra_discover_tests(quindra_fault_tests PREFIX fault. LABELS fault)
endif()

# Both go through the shared library, as a host would. The sparse files of the large
# offsets are made with POSIX calls.
set(_through_export concurrency)
if(NOT WIN32)
  list(APPEND _through_export large_offset)
endif()
foreach(name IN LISTS _through_export)
  add_executable(quindra_${name}_tests ${name}_test.cpp)
  target_link_libraries(quindra_${name}_tests PRIVATE quindra_test_support QuindraBMPFishEye
                        GTest::gtest_main Threads::Threads)
  if(WIN32)  # Windows finds a DLL beside the program that loads it
    add_custom_command(TARGET quindra_${name}_tests POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QuindraBMPFishEye>
              $<TARGET_FILE_DIR:quindra_${name}_tests>)
  endif()
  quindra_discover_tests(quindra_${name}_tests PREFIX ${name}. LABELS ${name} export)
endforeach()

# Disk-level failures without the seam: a read-only target as an unprivileged user, and
# a file-size limit while replacing the input itself.
if(NOT WIN32)
  add_executable(quindra_export_host export_host.cpp)
  target_link_libraries(quindra_export_host PRIVATE quindra_test_support quindra_entry_static)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    quindra_add_test(disk_failure LABELS fault TIMEOUT 120
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/disk_failure_test.sh
                     $<TARGET_FILE:quindra_export_host>
             PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()
