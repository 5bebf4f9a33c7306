# Run at install time (install(SCRIPT) from VsPackage.cmake), after
# vs_doc_source and vs_doc_version have been set: writes the manual pages,
# with the installed prefix filled in, and the changelog into place and
# compresses them there with gzip -9n (no name or time stamp in the file, so
# that two builds of the same sources give the same bytes). Nothing is
# written into the build folder, which a `sudo cmake --install` would leave
# owned by root.
set(PREFIX "${CMAKE_INSTALL_PREFIX}")
set(VERSION "${vs_doc_version}")
foreach(item IN ITEMS "man/virusscan-quarantine.1|man/man1" "man/virusscand.8|man/man8"
                      "debian/changelog|doc/virusscan")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 source)
  list(GET item 1 dir)
  get_filename_component(name "${source}" NAME)
  set(installed "${CMAKE_INSTALL_PREFIX}/share/${dir}/${name}")
  message(STATUS "Installing: $ENV{DESTDIR}${installed}.gz")
  if(name STREQUAL "changelog")
    configure_file("${vs_doc_source}/packaging/${source}" "$ENV{DESTDIR}${installed}" COPYONLY)
  else()
    configure_file("${vs_doc_source}/packaging/${source}" "$ENV{DESTDIR}${installed}" @ONLY)
  endif()
  execute_process(COMMAND gzip -9nf "$ENV{DESTDIR}${installed}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip $ENV{DESTDIR}${installed}: ${failed}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}.gz")
endforeach()
