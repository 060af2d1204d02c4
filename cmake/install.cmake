# Installation: the shared library with its SONAME links, the public header, the command-line
# tool and its manual page, a CMake package (find_package(tavrik) -> tavrik::tavrik) and a
# pkg-config file. Both package descriptions are relocatable, so `cmake --install --prefix DIR`
# gives a tree that works wherever it is put.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVRIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrik)

install(TARGETS tavrik EXPORT tavrikTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavrik.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET tavrik_cli)
    # The tool finds the library next to it however the tree is relocated.
    file(RELATIVE_PATH _tavrik_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(tavrik_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavrik_bin_to_lib}")
    install(TARGETS tavrik_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/tavrik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/tavrik.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrik)
endif()

install(EXPORT tavrikTargets NAMESPACE tavrik:: DESTINATION ${TAVRIK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrikConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavrikConfig.cmake INSTALL_DESTINATION ${TAVRIK_CMAKE_DIR})
# A 1.x build serves any 1.y request with y <= x: the ABI only grows within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrikConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrikConfig.cmake ${PROJECT_BINARY_DIR}/tavrikConfigVersion.cmake
    DESTINATION ${TAVRIK_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(TAVRIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(TAVRIK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(TAVRIK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH _tavrik_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" _tavrik_pc_to_prefix "${_tavrik_pc_to_prefix}")
    set(TAVRIK_PC_PREFIX "\${pcfiledir}/${_tavrik_pc_to_prefix}")
    set(TAVRIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(TAVRIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrik.pc.in ${PROJECT_BINARY_DIR}/tavrik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
