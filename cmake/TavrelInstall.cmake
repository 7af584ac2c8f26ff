# What `cmake --install` puts under the prefix (scripts/install: ~/.local unless given): the four
# programs side by side in bin/, the desktop entry and the app icon where desktops look for them,
# and a man page of each program made from its --help. The programs find one another from where
# they run (platform/system/program_locations.h), so the prefix may be given at install time.
include(GNUInstallDirs)

set(TAVREL_APP_ID "quolm.tavrel.Host")
set(tavrel_installed_programs tavrel-host tavrel-client tavrel-relay tavrel-relauncher)
install(TARGETS ${tavrel_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/${TAVREL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The desktop entry runs the installed host by its full path, which only the install step knows
# (`cmake --install --prefix` may change it): a prefix whose bin/ is not on the session's PATH
# still starts from the menu.
install(CODE "set(TAVREL_DESKTOP_ENTRY_IN \"${PROJECT_SOURCE_DIR}/data/${TAVREL_APP_ID}.desktop.in\")
set(TAVREL_DESKTOP_ENTRY \"${PROJECT_BINARY_DIR}/data/${TAVREL_APP_ID}.desktop\")
set(TAVREL_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(TAVREL_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/TavrelInstallDesktopEntry.cmake)

# Man pages from each program's --help, made as the programs are built. A sanitizer build's
# leak check stays out of a run that only prints its usage.
find_program(TAVREL_HELP2MAN help2man)
if(TAVREL_HELP2MAN)
  set(tavrel_man_names
      "let paired phones and tablets see and drive this computer"
      "the reference client: pair with, watch and drive a Tavrel host"
      "relay that lets Tavrel hosts behind NAT be reached"
      "reopen the Tavrel host after a crash")
  set(tavrel_man_pages)
  foreach(program name IN ZIP_LISTS tavrel_installed_programs tavrel_man_names)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${TAVREL_HELP2MAN} --locale=C.UTF-8 --no-info --version-string=${TAVREL_VERSION} --name=${name}
              --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND tavrel_man_pages ${page})
  endforeach()
  add_custom_target(tavrel_man_pages ALL DEPENDS ${tavrel_man_pages})
  install(FILES ${tavrel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man is not installed: the programs are installed without man pages")
endif()
