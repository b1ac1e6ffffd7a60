# Runs when the app is installed, so that the entry's Exec line names the
# program where this install puts it (the prefix is known only then).
# In: KIV_DESKTOP_TEMPLATE, KIV_DESKTOP_OUT, KIV_BINDIR.
if(IS_ABSOLUTE "${KIV_BINDIR}")
  set(program "${KIV_BINDIR}/kiv-app")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${KIV_BINDIR}/kiv-app")
endif()
# The Desktop Entry rules: a path with reserved characters is quoted, with
# ", `, $ and \ escaped inside the quotes, and the value's own escaping
# doubles every backslash; "%" starts a field code and is written "%%".
string(REPLACE "%" "%%" exec "${program}")
if(NOT exec MATCHES "^[A-Za-z0-9/._+%-]+$")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
set(KIV_DESKTOP_EXEC "${exec}")
configure_file("${KIV_DESKTOP_TEMPLATE}" "${KIV_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${KIV_DESKTOP_OUT}")
