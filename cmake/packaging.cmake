# Installation beyond the programs, and the Debian package: `cpack -G DEB`
# in the build directory makes sonaria_<version>_<arch>.deb with the three
# programs, the network and web modules, the man pages, the bash completion
# and the documents.

# bash-completion loads a command's completion from a file of the command's
# name; the one script serves all four.
foreach(program sonaria sonaria-sim sonaria-trace sonaria-probe)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/sonaria.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
if(BUILD_TESTING)
  add_test(NAME BashCompletion
           COMMAND bash ${PROJECT_SOURCE_DIR}/completion/check_completion.sh
                   $<TARGET_FILE:sonaria> $<TARGET_FILE:sonaria-sim> $<TARGET_FILE:sonaria-trace>)
endif()

# The documents the man pages name, under share/doc/sonaria (docs/ there as in
# the source, so that their links hold), with the copyright and (gzipped, as
# Debian keeps it) the changelog.
file(GLOB SONARIA_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${SONARIA_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# What a monitoring team takes from the package (docs/monitoring.md): the
# scrape configuration, the alert rules and their tests, the units, an
# example machines file.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/monitoring/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/monitoring)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
if(SONARIA_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                     COMMAND ${SONARIA_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(sonaria_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The package's own word on what lintian warns of and why it stays.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sonaria)

set(CPACK_PACKAGE_NAME sonaria)
set(CPACK_PACKAGE_VENDOR "Sonaria")
set(CPACK_PACKAGE_CONTACT "Sonaria maintainers <maintainers@sonaria.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service and control console of an automatic CD-changer music machine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
sonaria scans the machine's serial module bus (stepper-motor axes, lamps,
a character display, keyboard and IO modules), drives every module and the
CD drive by hand from German text menus, and runs the automatic sequences
that home all axes and move a CD between its plate slot and the drive.
It works against a built-in simulated machine, real serial adapters or
lines served over the network (RFC 2217). sonaria-sim is the simulated
machine on its own, also drawn live in a web browser; sonaria-trace shows a
recorded session.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The runtime dependencies, the network and HTTP libraries among them (the
# modules link them), as dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ser2net, man-db, bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
