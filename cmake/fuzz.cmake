# The libFuzzer build (preset "fuzz", clang): one target per parser, one
# per responder of the test server and one for its DEFLATE encoder, linked
# with the wire code, all under AddressSanitizer and UBSan. Each target is also a CTest that fuzzes for
# five seconds from the checked-in seeds, so the suite proves the targets
# build and run. Longer campaigns run the targets directly
# (`make fuzz-long`, README) and change nothing here, so the suite always
# fuzzes for the same five seconds.

# Build folders made before kept the duration in the cache, where an
# interrupted long campaign could leave it: drop it.
unset(KESTRALUX_FUZZ_SECONDS CACHE)
set(fuzz_seconds 5)

enable_testing()
foreach(target sip echo media deflate answer_sip answer_media)
  add_executable(fuzz_${target} fuzz/fuzz_${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE kx_wire)
  if(target MATCHES "^answer_")
    target_link_libraries(fuzz_${target} PRIVATE kx_responders)
  endif()
  if(target STREQUAL "deflate")
    target_link_libraries(fuzz_${target} PRIVATE ZLIB::ZLIB)
  endif()
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  # New inputs go to a scratch folder, so the checked-in seeds stay as they
  # are. It exists from configuring on, so the targets can be run by hand at
  # once; the test makes it again in case it was removed.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME fuzz_${target}
           COMMAND sh -c "mkdir -p '${scratch}' && exec \"$0\" \"$@\""
                   $<TARGET_FILE:fuzz_${target}> -max_total_time=${fuzz_seconds}
                   -rss_limit_mb=2048 -print_final_stats=1 ${scratch}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
endforeach()
