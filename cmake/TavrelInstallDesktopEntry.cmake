# Run by `cmake --install`: writes the desktop entry with the installed host's full path and
# installs it. TAVREL_DESKTOP_ENTRY_IN, TAVREL_DESKTOP_ENTRY, TAVREL_INSTALL_BINDIR and
# TAVREL_INSTALL_DATADIR come from TavrelInstall.cmake; CMAKE_INSTALL_PREFIX is the install's.
foreach(folder BINDIR DATADIR)
  set(path "${TAVREL_INSTALL_${folder}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(tavrel_${folder} "${path}")
endforeach()

# Quoted as the desktop entry format asks: ", `, $ and \ escaped inside the quotes, and each
# backslash doubled once more by the string escapes read before the quoting.
set(exec "${tavrel_BINDIR}/tavrel-host")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
set(TAVREL_HOST_EXEC "\"${exec}\"")
configure_file("${TAVREL_DESKTOP_ENTRY_IN}" "${TAVREL_DESKTOP_ENTRY}" @ONLY)
file(INSTALL DESTINATION "${tavrel_DATADIR}/applications" TYPE FILE FILES "${TAVREL_DESKTOP_ENTRY}")
