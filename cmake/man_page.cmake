# Manual pages, written by help2man from each program's own --help text, so the page and the
# program say the same thing. virlop_man_page(TARGET SECTION SUMMARY) makes TARGET.SECTION in
# build/man and installs it under share/man; without help2man (or in the checking builds, whose
# programs are not installed) no page is made.
find_program(HELP2MAN help2man)

function(virlop_man_page target section summary)
  if(NOT HELP2MAN OR VIRLOP_SANITIZE OR VIRLOP_FUZZ)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.${section})
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 --unset=DISPLAY --unset=WAYLAND_DISPLAY
            ${HELP2MAN} --no-info --section=${section} --name=${summary}
            --version-string=${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Writing the manual page ${target}(${section})"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
