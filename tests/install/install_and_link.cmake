# Installs the build into a scratch prefix, then builds and runs an outside C program against it
# twice: through find_package(tavrik) and through pkg-config.
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
    endif()
    set(OUT "${out}" PARENT_SCOPE)
endfunction()

function(expect_output text what)
    if(NOT OUT MATCHES "${text}")
        message(FATAL_ERROR "${what}: expected '${text}', got '${OUT}'")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# The layout a packager expects, whichever lib directory GNUInstallDirs chose.
file(GLOB_RECURSE PC_FILE ${PREFIX}/*/pkgconfig/tavrik.pc)
if(NOT PC_FILE)
    message(FATAL_ERROR "no tavrik.pc installed")
endif()
get_filename_component(LIBDIR ${PC_FILE} DIRECTORY)
get_filename_component(LIBDIR ${LIBDIR} DIRECTORY)
string(REPLACE "." ";" V "${VERSION}")
list(GET V 0 MAJOR)
foreach(f include/tavrik.h)
    if(NOT EXISTS ${PREFIX}/${f})
        message(FATAL_ERROR "missing ${f}")
    endif()
endforeach()
foreach(f libtavrik.so.${VERSION} cmake/tavrik/tavrikConfig.cmake
          cmake/tavrik/tavrikConfigVersion.cmake cmake/tavrik/tavrikTargets.cmake)
    if(NOT EXISTS ${LIBDIR}/${f})
        message(FATAL_ERROR "missing ${LIBDIR}/${f}")
    endif()
endforeach()
foreach(link libtavrik.so libtavrik.so.${MAJOR})
    if(NOT IS_SYMLINK ${LIBDIR}/${link})
        message(FATAL_ERROR "${link} is not a symbolic link")
    endif()
endforeach()

if(CHECK_TOOL)
    if(NOT EXISTS ${PREFIX}/share/man/man1/tavrik.1)
        message(FATAL_ERROR "missing the manual page")
    endif()
    # The installed tool runs from the relocated tree with no library path set.
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/tavrik --version)
    expect_output("^tavrik ${VERSION}" "installed tool")
endif()

# 1. CMake package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer ${SAMPLE})
expect_output("^ok 4 [0-9]+" "consumer built with find_package")

# A request for the next major version must be refused.
math(EXPR NEXT "${MAJOR} + 1")
file(WRITE ${WORK_DIR}/too-new/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\nfind_package(tavrik ${NEXT} REQUIRED)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/too-new -B ${WORK_DIR}/too-new/build
                -DCMAKE_PREFIX_PATH=${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
    message(FATAL_ERROR "find_package(tavrik ${NEXT}) accepted version ${VERSION}")
endif()

# 2. pkg-config, with the flags it gives and nothing else.
set(ENV{PKG_CONFIG_PATH} ${LIBDIR}/pkgconfig)
run(pkg-config --modversion tavrik)
expect_output("^${VERSION}" "pkg-config version")
run(pkg-config --cflags --libs tavrik)
string(STRIP "${OUT}" FLAGS)
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")
run(pkg-config --variable=libdir tavrik)
string(STRIP "${OUT}" PC_LIBDIR)
separate_arguments(EXTRA UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
run(${C_COMPILER} -std=c99 ${EXTRA} -o ${WORK_DIR}/pc-consumer ${CONSUMER_DIR}/main.c ${FLAGS}
    -Wl,-rpath,${PC_LIBDIR})
run(${WORK_DIR}/pc-consumer ${SAMPLE})
expect_output("^ok 4 [0-9]+" "consumer built with pkg-config")
