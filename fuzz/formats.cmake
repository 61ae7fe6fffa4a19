# The WebP, TIFF and HEIF decoders (builds that have them; included from
# fuzz/CMakeLists.txt). Their replay runs over seeds made by the codecs' own writers,
# written afresh into the build tree.
if(TARGET quindra_codecs)
  set(_format_targets "")
  if(QUINDRA_CODECS_HAVE_WEBP)
    list(APPEND _format_targets webp)
  endif()
  if(QUINDRA_CODECS_HAVE_TIFF)
    list(APPEND _format_targets tiff)
  endif()
  if(QUINDRA_CODECS_HAVE_HEIF)
    list(APPEND _format_targets heif)
  endif()
  foreach(kind IN LISTS _format_targets)
    if(QUINDRA_FUZZ)
      add_executable(fuzz_${kind}_decode ${kind}_decode_fuzz.cpp)
      target_link_libraries(fuzz_${kind}_decode PRIVATE quindra_fuzz_support quindra_codecs)
      target_link_options(fuzz_${kind}_decode PRIVATE -fsanitize=fuzzer)
    endif()
    if(QUINDRA_BUILD_TESTS)
      add_executable(fuzz_${kind}_decode_replay ${kind}_decode_fuzz.cpp replay_main.cpp)
      target_link_libraries(fuzz_${kind}_decode_replay PRIVATE quindra_fuzz_support quindra_codecs)
    endif()
  endforeach()
  if(_format_targets)
    add_executable(quindra-make-formats-corpus make_formats_corpus.cpp)
    target_link_libraries(quindra-make-formats-corpus PRIVATE quindra_codecs)
    if(QUINDRA_BUILD_TESTS)
      # Both run through the cross build's emulator, if any (ctest gives a shell none).
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
      # The inputs the fuzzers once found wrong, and files of other writers with what the
      # seeds lack (a TIFF's EXIF directory), are replayed with the seeds.
      foreach(kind IN LISTS _format_targets)
        set(_crashers "")
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/crashers/${kind})
          set(_crashers ${CMAKE_CURRENT_SOURCE_DIR}/crashers/${kind})
        endif()
        quindra_add_test(fuzz_replay.${kind}_decode LABELS fuzz
          COMMAND sh -c [[d=$(mktemp -d) && trap 'rm -rf "$d"' EXIT &&
                          $QUINDRA_EMULATOR "$1" "$d" && shift &&
                          $QUINDRA_EMULATOR "$1" "$d/$2" $3]]
                  _ $<TARGET_FILE:quindra-make-formats-corpus>
                  $<TARGET_FILE:fuzz_${kind}_decode_replay> ${kind} ${_crashers}
          PROPERTIES ENVIRONMENT "QUINDRA_EMULATOR=${_emulator}")
      endforeach()
    endif()
  endif()
endif()
