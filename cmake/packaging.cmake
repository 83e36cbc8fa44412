# The Debian packages, made by CPack from the install's components:
#   narvo          the program, its man page and bash completion
#   libnarvo1      the shared library libnarvo.so.1
#   libnarvo-dev   the header, the pkg-config file, the CMake package,
#                  libnarvo.a and the libnarvo.so link
#   python3-narvo  the Python module for the interpreter the build uses
# scripts/package configures a build for them (install prefix /usr,
# NARVO_DEB=ON, NARVO_PYTHON_LIBNARVO=ON) and runs cpack. The version is
# the project's; the dependencies on shared libraries are dpkg-shlibdeps'.
#
# NARVO_DEB (CMakeLists.txt) adds what Debian asks of every package: its
# copyright file and changelog in /usr/share/doc/<package>, the man page
# compressed.
set(narvo_packages narvo libnarvo1 libnarvo-dev)
if(TARGET _narvo)
  list(APPEND narvo_packages python3-narvo)
endif()
set(narvo_maintainer "narvo maintainers <maintainers@users.noreply.c-seed-63cb3041.example>")

if(NARVO_DEB)
  # The copyright file in Debian's machine-readable form, its licence text
  # that of LICENSE (Debian calls this licence Expat).
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE narvo_license_lines)
  set(narvo_license_text "")
  set(narvo_copyright_line "")
  foreach(line IN LISTS narvo_license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
      set(narvo_copyright_line "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "MIT License" AND NOT narvo_copyright_line STREQUAL "")
      if(line STREQUAL "")
        string(APPEND narvo_license_text " .\n")
      else()
        string(APPEND narvo_license_text " ${line}\n")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" narvo_license_text "${narvo_license_text}")
  set(narvo_copyright ${PROJECT_BINARY_DIR}/debian/copyright)
  file(WRITE ${narvo_copyright}
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: narvo\n"
    "Upstream-Contact: ${narvo_maintainer}\n\n"
    "Files: *\n"
    "Copyright: ${narvo_copyright_line}\n"
    "License: Expat\n"
    "${narvo_license_text}")
  # The changelog of a native package, compressed as Debian's are (gzip
  # -9n: no name, no time stamp).
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND ${NARVO_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  foreach(p IN LISTS narvo_packages)
    install(FILES ${narvo_copyright} ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${p} COMPONENT ${p})
  endforeach()
  # The shared library's package runs ldconfig by its trigger.
  file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME narvo)
set(CPACK_PACKAGE_VENDOR "The narvo developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${narvo_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${narvo_maintainer}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libnarvo.so.1 (for python3-narvo) in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(narvo_about
  "narvo compresses CSV files losslessly: it rewrites a table column by column\n"
  "into a text that compresses better than the CSV, and stores that text as\n"
  "one .xz stream behind a 26-byte header.")
string(CONCAT narvo_about ${narvo_about})

set(CPACK_DEBIAN_NARVO_PACKAGE_NAME narvo)
set(CPACK_DEBIAN_NARVO_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_NARVO_DESCRIPTION
  "high-speed CSV compression (column transpose and xz)\n${narvo_about}\n\nThis package holds the program narvo.")

set(CPACK_DEBIAN_LIBNARVO1_PACKAGE_NAME libnarvo1)
set(CPACK_DEBIAN_LIBNARVO1_PACKAGE_SECTION libs)
# The shlibs file of libnarvo1 (the extension has no SONAME and gets none).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBNARVO1_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
# ... and by that trigger alone, with a symbols file (cmake/deb_post_build.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)
set(CPACK_DEBIAN_LIBNARVO1_DESCRIPTION
  "CSV compression library (column transpose and xz)\n${narvo_about}\n\nThis package holds the shared library libnarvo.")

set(CPACK_DEBIAN_LIBNARVO-DEV_PACKAGE_NAME libnarvo-dev)
set(CPACK_DEBIAN_LIBNARVO-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBNARVO-DEV_PACKAGE_DEPENDS "libnarvo1 (= ${PROJECT_VERSION}), liblzma-dev")
set(CPACK_DEBIAN_LIBNARVO-DEV_DESCRIPTION
  "CSV compression library (development files)\n${narvo_about}\n\n"
  "This package holds the header narvo.h, the static library, and the\n"
  "pkg-config and CMake files for building programs with libnarvo.")
string(CONCAT CPACK_DEBIAN_LIBNARVO-DEV_DESCRIPTION ${CPACK_DEBIAN_LIBNARVO-DEV_DESCRIPTION})

# The extension calls the library of its own build (NARVO_PRIVATE) and is
# built for one Python version.
get_property(narvo_python_version GLOBAL PROPERTY narvo_python_version)
set(CPACK_DEBIAN_PYTHON3-NARVO_PACKAGE_NAME python3-narvo)
set(CPACK_DEBIAN_PYTHON3-NARVO_PACKAGE_SECTION python)
if(narvo_python_version MATCHES "^([0-9]+)\\.([0-9]+)$")
  math(EXPR narvo_python_next "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PYTHON3-NARVO_PACKAGE_DEPENDS
    "libnarvo1 (= ${PROJECT_VERSION}), python3 (>= ${narvo_python_version}~), python3 (<< ${CMAKE_MATCH_1}.${narvo_python_next})")
  set(CPACK_DEBIAN_PYTHON3-NARVO_PACKAGE_PROVIDES "python${narvo_python_version}-narvo")
endif()
# pandas, fsspec and Dask are read and written through, not needed.
set(CPACK_DEBIAN_PYTHON3-NARVO_PACKAGE_SUGGESTS "python3-pandas, python3-fsspec, python3-dask")
set(CPACK_DEBIAN_PYTHON3-NARVO_DESCRIPTION
  "CSV compression (column transpose and xz) - Python 3 module\n${narvo_about}\n\n"
  "This package holds the Python 3 module narvo: containers as bytes and as\n"
  "file objects, pandas' files, fsspec's compression and Dask's partitions.")
string(CONCAT CPACK_DEBIAN_PYTHON3-NARVO_DESCRIPTION ${CPACK_DEBIAN_PYTHON3-NARVO_DESCRIPTION})

include(CPack)
