# SPDX-License-Identifier: MIT
#
# Debian packages from the build, with CPack's DEB generator, one for each
# install component:
#   libqxtvointrfc64-3     runtime  the shared library and its preload shim
#   libqxtvointrfc64-dev   dev      header, .so link, pkg-config and CMake
#                                   files, qxtvointrfc(3)
#   qxtvointrfc-tools      tools    qxhealthctl and qxhealthctl(1)
#   python3-qxtvointrfc    python   the Python binding (with QX_BUILD_PYTHON)
# Made from a build configured for /usr:
#   cmake -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/deb && (cd build/deb && cpack -G DEB)
# tests/packages/run.sh makes them from any build and checks them.

set(QX_DEB_RUNTIME libqxtvointrfc64-${PROJECT_VERSION_MAJOR})
set(QX_DEB_DEV libqxtvointrfc64-dev)
set(QX_DEB_TOOLS qxtvointrfc-tools)
set(QX_DEB_PYTHON python3-qxtvointrfc)
set(QX_DEB_COMPONENTS runtime dev tools)
if(QX_BUILD_PYTHON)
  list(APPEND QX_DEB_COMPONENTS python)
endif()

# Each package carries the licence as its copyright file.
foreach(component ${QX_DEB_COMPONENTS})
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QX_DEB_${upper}} RENAME copyright
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME qxtvointrfc)
set(CPACK_PACKAGE_VENDOR "The libqxtvointrfc64 developers")
set(CPACK_PACKAGE_CONTACT "The libqxtvointrfc64 developers <qxtvointrfc@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its description below.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QX_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(QX_DEB_ABOUT "libqxtvointrfc64 lets an ordinary process stand in for a kernel character-device \
driver: servers register interface ids with open, close and ioctl operations, and \
clients' calls on their device nodes travel over abstract AF_UNIX sockets.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "character-device drivers served from user space
${QX_DEB_ABOUT}
This package holds the shared library.")
# A shlibs file, for packages built against the library, and a trigger that
# runs ldconfig once it is unpacked; written here rather than by CPack, whose
# own need the file utility.
set(QX_DEB_CONTROL ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${QX_DEB_CONTROL}/shlibs
  "libqxtvointrfc64 ${PROJECT_VERSION_MAJOR} ${QX_DEB_RUNTIME} (>= ${PROJECT_VERSION}-1)\n")
file(WRITE ${QX_DEB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${QX_DEB_CONTROL}/shlibs ${QX_DEB_CONTROL}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QX_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "character-device drivers served from user space - development files
${QX_DEB_ABOUT}
This package holds the C header, the .so link, the pkg-config file, the CMake \
package (find_package(qxtvointrfc64)) and the manual page qxtvointrfc(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QX_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "character-device drivers served from user space - command-line tool
${QX_DEB_ABOUT}
This package holds qxhealthctl, which lists live interfaces, pings ids and makes \
device requests from the command line, and its manual page.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QX_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (>= ${PROJECT_VERSION}-1), python3")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "character-device drivers served from user space - Python binding
${QX_DEB_ABOUT}
This package holds the module qxtvointrfc: servers whose operations are Python \
callables, the client, copy and node calls, with OSError carrying errno.")

# The library's and the tool's dependencies come from dpkg-shlibdeps where
# dpkg-dev is installed (with file, which CPack needs for it); otherwise
# from the C and C++ runtimes that every build here links.
find_program(QX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QX_FILE file)
set(QX_DEB_RUNTIME_LIBS "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1")
if(QX_DPKG_SHLIBDEPS AND QX_FILE)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  # The tool's own library is found in the runtime package, not on the
  # build machine.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (= ${PROJECT_VERSION}-1)")
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${QX_DEB_RUNTIME_LIBS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QX_DEB_RUNTIME} (= ${PROJECT_VERSION}-1), ${QX_DEB_RUNTIME_LIBS}")
endif()

include(CPack)
