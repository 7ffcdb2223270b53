# cpack reads this before it makes the package. The Debian package needs
# dpkg-shlibdeps (its library dependencies), file (which files to strip and
# scan), strip, and the documentation that `make build` builds; without
# them cpack would stop half-way or make a package that installs with
# wrong dependencies or without its manual page, so it refuses first.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(missing "")
  foreach(tool_package "dpkg-shlibdeps:dpkg-dev" "file:file" "strip:binutils" "dpkg-deb:dpkg")
    string(REPLACE ":" ";" pair "${tool_package}")
    list(GET pair 0 tool)
    list(GET pair 1 package)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing ${package})
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    string(REPLACE ";" " " missing "${missing}")
    message(FATAL_ERROR "cpack -G DEB needs the Debian packages ${missing}: "
      "install them (sudo apt install ${missing}, or scripts/deps package) and run cpack again.")
  endif()
  if(NOT CPACK_USER_SERVER_MANPAGE)
    message(FATAL_ERROR "cpack -G DEB: this build folder was configured without scdoc, so the package "
      "would have no manual page: install scdoc (scripts/deps build) and run make build again.")
  endif()
  foreach(doc ${CPACK_USER_SERVER_MANPAGE} ${CPACK_USER_SERVER_CHANGELOG})
    if(NOT EXISTS ${doc})
      message(FATAL_ERROR "cpack -G DEB: ${doc} is not built yet: run make build first.")
    endif()
  endforeach()
endif()
