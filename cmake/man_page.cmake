# Manual pages, written by help2man from each program's own --help text, so the page and the
# program say the same thing; docs/man/TARGET.h2m adds what a help text does not hold (EXAMPLES,
# SEE ALSO). virlop_man_page(TARGET SECTION SUMMARY) makes TARGET.SECTION in build/man, compressed
# beside it as TARGET.SECTION.gz (gzip -9n: the same bytes at every build), and installs that under
# share/man; without help2man (or in the checking builds, whose programs are not installed) no
# page is made.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)

function(virlop_man_page target section summary)
  if(NOT HELP2MAN OR VIRLOP_SANITIZE OR VIRLOP_FUZZ)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.${section})
  set(include ${CMAKE_SOURCE_DIR}/docs/man/${target}.h2m)
  set(include_option)
  if(EXISTS ${include})
    set(include_option --include=${include})
  else()
    set(include)
  endif()
  set(installed ${page})
  set(compress)
  if(GZIP)
    set(installed ${page}.gz)
    set(compress COMMAND ${GZIP} -9nkf ${page})
  endif()
  set(outputs ${page} ${installed})
  list(REMOVE_DUPLICATES outputs)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 --unset=DISPLAY --unset=WAYLAND_DISPLAY
            ${HELP2MAN} --no-info --section=${section} --name=${summary} ${include_option}
            --version-string=${PROJECT_VERSION} --output=${page} $<TARGET_FILE:${target}>
    ${compress}
    DEPENDS ${target} ${include}
    COMMENT "Writing the manual page ${target}(${section})"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${installed})
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
