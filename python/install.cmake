# SPDX-License-Identifier: MIT
#
# Installs qxtvointrfc.py, at install time (python/CMakeLists.txt sets the
# QX_ variables): into QX_PYTHON_DIR when one was chosen, else into the
# folder that the prefix's python3 searches, and with the path from there to
# the library written into the module.

if(QX_PYTHON_DIR STREQUAL "")
  set(QX_PYTHON_DIR lib/python3/dist-packages)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    # The first site folder under PREFIX/lib of the prefix's own python3,
    # the system's, or the one the build found (a pyenv's, say).
    set(qx_site "")
    foreach(qx_python "${CMAKE_INSTALL_PREFIX}/bin/python3" /usr/bin/python3 "${QX_PYTHON3}")
      if(NOT qx_site STREQUAL "" OR NOT EXISTS "${qx_python}")
        continue()
      endif()
      execute_process(
        COMMAND "${qx_python}" -c "import site, sys
prefix = sys.argv[1].rstrip('/') + '/'
for folder in site.getsitepackages():
    if folder.startswith(prefix + 'lib/'):
        print(folder[len(prefix):])
        break" "${CMAKE_INSTALL_PREFIX}"
        OUTPUT_VARIABLE qx_site OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qx_result)
      if(NOT qx_result EQUAL 0)
        set(qx_site "")
      endif()
    endforeach()
    if(NOT qx_site STREQUAL "")
      set(QX_PYTHON_DIR "${qx_site}")
    else()
      message(STATUS "python3 searches no folder under ${CMAKE_INSTALL_PREFIX}/lib: "
        "qxtvointrfc.py goes to ${QX_PYTHON_DIR}; point PYTHONPATH there")
    endif()
  endif()
endif()

if(IS_ABSOLUTE "${QX_LIBDIR}")
  set(qx_libdir "${QX_LIBDIR}")
else()
  set(qx_libdir "${CMAKE_INSTALL_PREFIX}/${QX_LIBDIR}")
endif()
file(RELATIVE_PATH qx_relative "${CMAKE_INSTALL_PREFIX}/${QX_PYTHON_DIR}" "${qx_libdir}/${QX_SONAME}")
file(READ "${QX_PYTHON_SOURCE}" qx_module)
string(REPLACE "_INSTALLED_LIBRARY = None\n" "_INSTALLED_LIBRARY = \"${qx_relative}\"\n" qx_module "${qx_module}")
# Written in a folder of this install's own: installs of one build tree run
# at once (the tests stage several), and one must never copy the file that
# another is writing.  Named after the destination (string(RANDOM) alone is
# seeded with the time, the same for installs started in one second).
string(RANDOM LENGTH 8 qx_random)
string(MD5 qx_tag "${CMAKE_INSTALL_PREFIX}|$ENV{DESTDIR}|${qx_random}")
set(qx_stage "${QX_PYTHON_STAGE}/${qx_tag}")
file(MAKE_DIRECTORY "${qx_stage}")
file(WRITE "${qx_stage}/qxtvointrfc.py" "${qx_module}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QX_PYTHON_DIR}" TYPE FILE FILES "${qx_stage}/qxtvointrfc.py")
file(REMOVE_RECURSE "${qx_stage}")
