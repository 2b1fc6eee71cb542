# The Windows exe's resources: version information, the application manifest
# and the icon, drawn from packaging/windows/icon.svg at build time. Included
# for WIN32 builds once the kestralux-network-test target exists.
enable_language(RC)

find_program(KX_RSVG_CONVERT rsvg-convert REQUIRED)  # librsvg2-bin
find_program(KX_ICOTOOL icotool REQUIRED)  # icoutils

set(kx_win_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows)
set(kx_win_out ${CMAKE_CURRENT_BINARY_DIR}/windows)
file(MAKE_DIRECTORY ${kx_win_out})

# Every size Windows picks from: 16 and 24 for lists and the console's title
# bar, 32 and 48 for Explorer's icon views, 256 for the large ones.
set(kx_icon_pngs)
set(kx_icon_commands)
foreach(size 16 24 32 48 256)
  set(png ${kx_win_out}/icon-${size}.png)
  list(APPEND kx_icon_pngs ${png})
  list(APPEND kx_icon_commands COMMAND ${KX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png}
       ${kx_win_src}/icon.svg)
endforeach()
# The small sizes as bitmaps, which every Windows draws; the 256 one as the
# PNG it is (a 256-pixel bitmap would add a quarter of a megabyte).
list(POP_BACK kx_icon_pngs kx_icon_large)
set(kx_icon ${kx_win_out}/kestralux-network-test.ico)
add_custom_command(
  OUTPUT ${kx_icon}
  ${kx_icon_commands}
  COMMAND ${KX_ICOTOOL} -c -o ${kx_icon} ${kx_icon_pngs} --raw=${kx_icon_large}
  DEPENDS ${kx_win_src}/icon.svg
  COMMENT "Drawing the Windows icon"
  VERBATIM)

# The binary version fields hold four numbers; parts the version leaves out
# are 0.
set(kx_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    list(APPEND kx_version_parts 0)
  else()
    list(APPEND kx_version_parts ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN kx_version_parts "," KX_VERSION_COMMAS)
list(JOIN kx_version_parts "." KX_VERSION_QUAD)
string(TIMESTAMP KX_YEAR "%Y" UTC)  # honours SOURCE_DATE_EPOCH

set(KX_RC_MANIFEST ${kx_win_out}/kestralux-network-test.exe.manifest)
set(KX_RC_ICON ${kx_icon})
configure_file(${kx_win_src}/kestralux-network-test.exe.manifest.in ${KX_RC_MANIFEST} @ONLY)
configure_file(${kx_win_src}/kestralux-network-test.rc.in
               ${kx_win_out}/kestralux-network-test.rc @ONLY)

target_sources(kestralux-network-test PRIVATE ${kx_win_out}/kestralux-network-test.rc)
# windres reports no dependencies of its own: rebuild the resources when the
# icon or the manifest changes.
set_source_files_properties(${kx_win_out}/kestralux-network-test.rc
                            PROPERTIES OBJECT_DEPENDS "${kx_icon};${KX_RC_MANIFEST}")

# Windows 10 is the oldest system the program is built and tested for; an
# older one refuses to start it with its own message rather than letting it
# fail halfway.
target_link_options(kestralux-network-test PRIVATE
                    -Wl,--major-subsystem-version,10,--minor-subsystem-version,0
                    -Wl,--major-os-version,10,--minor-os-version,0)
