# The Debian package, built by CPack from the same install rules as
# `cmake --install`:
#   cmake --build BUILD --target package     (or: cpack --config BUILD/CPackConfig.cmake)
# gives BUILD/virusscan_VERSION_ARCH.deb. It installs below /usr, so the user
# unit lands in /usr/lib/systemd/user, where systemd looks for packaged ones.
# The package test (e2e/package_e2e_test.cc) runs lintian over it and
# accepts no error and no warning.

# What Debian asks of every package, installed by every install: the
# copyright file, the changelog (a native package's, hence changelog.gz) and
# the manual pages, compressed. The pages name installed paths, known only at
# install time (`cmake --install --prefix`, or CPack's /usr), so
# VsInstallDocs.cmake fills them in then.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/virusscan)
install(CODE "
  set(vs_doc_source \"${PROJECT_SOURCE_DIR}\")
  set(vs_doc_version \"${PROJECT_VERSION}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/VsInstallDocs.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME virusscan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project's own address: lintian refuses root and hosts such as localhost.
set(CPACK_PACKAGE_CONTACT "virusscan developers <dev@virusscan-project.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "scans new and changed files in your folders with ClamAV")
set(CPACK_PACKAGE_DESCRIPTION
    "A systemd user service that watches the everyday folders of a desktop user\n\
through inotify, scans each changed file with clamscan once it has settled,\n\
moves infected files into /VirusScan/quarantine and tells the user through\n\
desktop notices. virusscan-quarantine lists what was moved.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The run-time part of scripts/install-deps.sh's service set (without the
# essential packages, findutils and coreutils, which every system has and
# Debian forbids to name without a version), passwd for the maintainer
# scripts' groupadd, and the C++ run-time of the compiler that built it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "clamav, sudo, libnotify-bin, libre2-9, libssl3, libsystemd0, passwd, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
# clamd makes scans fast: the system engine, or the private one on demand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "clamav-daemon")
# Install with DESTDIR and the final prefix, so that the install code writes
# /usr/lib/virusscan/virusscand, not the staging folder, into the unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package test packs what was built, so each program in the package is
# built before it (the service and the lister are, through e2e/).
if(TARGET e2e_package_e2e_test)
  add_dependencies(e2e_package_e2e_test virusscan-gate)
endif()
