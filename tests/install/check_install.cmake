# Installs the build into a scratch prefix, then builds and runs a small C
# program against that copy twice: with the pkg-config file's flags, and as a
# CMake project that finds the package. Run as
#   cmake -DBUILD=... -DWORK=... -DCC=... -DGENERATOR=... -DLIBDIR=...
#         -DPKG_CONFIG=... -DREADELF=... -DVERSION=... [-DEXTRA_FLAGS=...]
#         -P check_install.cmake
set(prefix ${WORK}/prefix)
set(source ${CMAKE_CURRENT_LIST_DIR}/consumer.c)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGV}")
    message(FATAL_ERROR "${cmd}\nfailed (${rc}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f include/korvane.h include/korvane_version.h ${LIBDIR}/libkorvane.so
          ${LIBDIR}/pkgconfig/korvane.pc share/doc/korvane/LICENSE
          ${LIBDIR}/cmake/korvane/korvaneConfig.cmake
          ${LIBDIR}/cmake/korvane/korvaneConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Before 1.0 the soname carries the minor version; relocations are
# read-only after load (full RELRO).
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
if(CMAKE_MATCH_1 EQUAL 0)
  set(soname libkorvane.so.0.${CMAKE_MATCH_2})
else()
  set(soname libkorvane.so.${CMAKE_MATCH_1})
endif()
run(${READELF} -d -W ${prefix}/${LIBDIR}/libkorvane.so)
if(NOT out MATCHES "Library soname: \\[${soname}\\]")
  message(FATAL_ERROR "expected the soname ${soname}:\n${out}")
endif()
if(NOT out MATCHES "BIND_NOW" AND NOT out MATCHES "FLAGS_1[^\n]*NOW")
  message(FATAL_ERROR "the library is not linked with -z now:\n${out}")
endif()
run(${READELF} -l -W ${prefix}/${LIBDIR}/libkorvane.so)
if(NOT out MATCHES "GNU_RELRO")
  message(FATAL_ERROR "the library has no RELRO segment:\n${out}")
endif()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR})

if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
file(READ ${prefix}/${LIBDIR}/pkgconfig/korvane.pc pc)
if(NOT pc MATCHES "\nLicense: MIT\n")
  message(FATAL_ERROR "korvane.pc names no licence:\n${pc}")
endif()
run(${PKG_CONFIG} --cflags --libs korvane)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CC} -std=c11 -Wall -Wextra -Werror ${extra} ${source} ${flags} -o ${WORK}/with_pkgconfig)
run(${run_env} ${WORK}/with_pkgconfig)

set(SOURCE ${source})
configure_file(${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt.in ${WORK}/project/CMakeLists.txt @ONLY)
run(${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/project/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/project/build)
run(${run_env} ${WORK}/project/build/consumer)
