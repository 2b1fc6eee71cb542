# The libFuzzer build (preset "fuzz", clang): one target per parser, linked
# with the wire code, all under AddressSanitizer and UBSan. Each target is also
# a CTest that fuzzes for a few seconds from the checked-in seeds, so the suite
# proves the targets build and run; longer campaigns are run by hand (README).

set(KESTRALUX_FUZZ_SECONDS 5 CACHE STRING "How long each fuzz target runs under CTest")

enable_testing()
foreach(target sip echo media)
  add_executable(fuzz_${target} fuzz/fuzz_${target}.cpp)
  target_link_libraries(fuzz_${target} PRIVATE kx_wire)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  # New inputs go to a scratch folder, so the checked-in seeds stay as they are.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  add_test(NAME fuzz_${target}
           COMMAND sh -c "mkdir -p '${scratch}' && exec \"$0\" \"$@\""
                   $<TARGET_FILE:fuzz_${target}> -max_total_time=${KESTRALUX_FUZZ_SECONDS}
                   -rss_limit_mb=2048 -print_final_stats=1 ${scratch}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
endforeach()
