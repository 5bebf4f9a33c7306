# A test of the install rules, run as `cmake -DBUILD=dir -DSCRATCH=dir -P`:
# installs into a staging folder (DESTDIR) with a home folder whose path
# holds characters that mean something in a pattern ("+", "[", "."), once
# with a prefix inside the home (the unit goes to PREFIX/share/systemd/user,
# where a user's systemd looks) and once outside it (PREFIX/lib/systemd/user).
file(REMOVE_RECURSE "${SCRATCH}")
set(home "${SCRATCH}/home/a+b[c].d")
file(MAKE_DIRECTORY "${home}")

function(install_and_expect prefix unit)
  set(dest "${SCRATCH}/dest")
  file(REMOVE_RECURSE "${dest}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "HOME=${home}" "DESTDIR=${dest}"
            ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install with prefix ${prefix} failed:\n${out}")
  endif()
  if(NOT EXISTS "${dest}${unit}")
    message(FATAL_ERROR "prefix ${prefix}: no unit at ${unit}:\n${out}")
  endif()
  file(STRINGS "${dest}${unit}" exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${prefix}/lib/virusscan/virusscand")
    message(FATAL_ERROR "prefix ${prefix}: the unit says '${exec}'")
  endif()
endfunction()

install_and_expect("${home}/.local" "${home}/.local/share/systemd/user/virusscan.service")
install_and_expect("${SCRATCH}/opt" "${SCRATCH}/opt/lib/systemd/user/virusscan.service")
# A folder whose name only starts like the home is not inside it.
install_and_expect("${home}x/.local" "${home}x/.local/lib/systemd/user/virusscan.service")
file(REMOVE_RECURSE "${SCRATCH}")
