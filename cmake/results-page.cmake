# The results page the verdict links of every report point into
# (KESTRALUX_PAGE_URL#verdict-<id>), generated from the catalog the program
# embeds, so the page always has a section for each verdict the program can
# report. The release publishes ${CMAKE_BINARY_DIR}/results/index.html.
set(KESTRALUX_KB_URL "https://nettest.kestralux.example/kb/" CACHE STRING
    "Knowledge-base URL the results page links to, the article's slug appended")

add_library(kx_results_page STATIC src/catalog/results_page.cpp)
target_link_libraries(kx_results_page PUBLIC kx_catalog)

add_executable(results_page src/catalog/results_page_main.cpp)
target_link_libraries(results_page PRIVATE kx_results_page)

# The page depends on the KB URL through this file, which is rewritten only
# when the setting changes: a changed command line alone would not rebuild
# the page with every generator.
set(kx_results_settings ${CMAKE_CURRENT_BINARY_DIR}/generated/results_page_settings.txt)
file(CONFIGURE OUTPUT ${kx_results_settings} CONTENT "${KESTRALUX_KB_URL}\n")

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/results/index.html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/results
  COMMAND results_page ${CMAKE_BINARY_DIR}/results/index.html "${KESTRALUX_KB_URL}"
  DEPENDS results_page ${kx_results_settings}
  COMMENT "Generating the results page"
  VERBATIM)
add_custom_target(results-page ALL DEPENDS ${CMAKE_BINARY_DIR}/results/index.html)
