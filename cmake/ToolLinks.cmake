# The stacker looks for align_image_stack and enfuse in its own folder, so the build and the
# installation both place links to the installed programs next to the executable.
set(FOCUS_STACKER_REAL_TOOLS align_image_stack enfuse)

function(focus_stacker_link_real_tools target)
    foreach(tool IN LISTS FOCUS_STACKER_REAL_TOOLS)
        find_program(REAL_${tool} NAMES ${tool})
        if(NOT REAL_${tool})
            message(WARNING "${tool} not found: the built stacker cannot run the real tool "
                            "(install Debian's hugin-tools and enfuse packages)")
            continue()
        endif()
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E create_symlink ${REAL_${tool}}
                    $<TARGET_FILE_DIR:${target}>/${tool}
            VERBATIM)
    endforeach()
endfunction()

function(focus_stacker_install_tool_links destination)
    foreach(tool IN LISTS FOCUS_STACKER_REAL_TOOLS)
        if(REAL_${tool})
            # Relative, as the package's links must be, and so that its size counts only its
            # own files.
            install(CODE "
                set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${tool}\")
                file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${destination}\"
                     \"${REAL_${tool}}\")
                message(STATUS \"Linking: \${link} -> \${target}\")
                file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
            ")
        endif()
    endforeach()
endfunction()
