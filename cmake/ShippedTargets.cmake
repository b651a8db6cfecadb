# What ships never builds on the test machine: no target that the program's
# package carries (nor the machine's platform layer programs, which stand in
# for the system's), and no library such a target links, however
# indirectly, may be a target of testing/ or take a source or an include
# folder from testing/ (in the source tree or the build tree). The check runs
# at the end of every configuration, so a tree that breaks the rule does not
# configure.
#
# It follows the link graph as CMake holds it: targets named in
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES (also inside $<LINK_ONLY:>),
# imported targets excepted (Debian's libraries). Other generator
# expressions are searched for target names of ours. add_dependencies is
# build order, not linking, and is not followed.

# The programs and the module the program's package carries, and the
# platform layer's.
set(QV_SHIPPED_TARGETS quorvantide quorvantide-updater quorvantide-window-program quorvantide-window
    quorvantide-app-modes msiexec_standin_production powershell_standin_production)

# The targets of ours an entry of a link list names.
function(_qv_linked_targets entry out)
  set(found "")
  # A target linked from another folder than its own carries the folder's id.
  string(REGEX REPLACE "::@(\\([^)]*\\))?" "" entry "${entry}")
  string(REGEX REPLACE "\\$<LINK_ONLY:([^<>]*)>" "\\1" entry "${entry}")
  if(TARGET "${entry}")
    list(APPEND found "${entry}")
  elseif(entry MATCHES "\\$<")
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${entry}")
    foreach(word IN LISTS words)
      if(TARGET "${word}")
        list(APPEND found "${word}")
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Why <target> is a part of the test machine, or nothing when it is not.
function(_qv_test_machine_part target out)
  set(why "")
  set(testing_dirs "${PROJECT_SOURCE_DIR}/testing/" "${PROJECT_BINARY_DIR}/testing/")
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(dir IN LISTS testing_dirs)
    string(FIND "${source_dir}/" "${dir}" at)
    if(at EQUAL 0)
      set(why "defined in ${source_dir}")
    endif()
  endforeach()
  if(NOT why)
    get_target_property(type ${target} TYPE)
    set(properties INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SOURCES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties SOURCES INCLUDE_DIRECTORIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${target} ${property})
      if(NOT values)
        continue()
      endif()
      foreach(value IN LISTS values)
        if(property STREQUAL "SOURCES" AND NOT value MATCHES "\\$<")
          get_filename_component(value "${value}" ABSOLUTE BASE_DIR "${source_dir}")
        endif()
        foreach(dir IN LISTS testing_dirs)
          string(FIND "${value}/" "${dir}" at)
          if(NOT at EQUAL -1 AND NOT why)
            set(why "${property} holds ${value}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

function(qv_check_shipped_targets)
  set(faults "")
  foreach(shipped IN LISTS QV_SHIPPED_TARGETS)
    if(NOT TARGET ${shipped})
      continue() # not in this tree (the window is built with the page only)
    endif()
    # Breadth first, keeping the path to each target for the message.
    set(queue ${shipped})
    set(seen ${shipped})
    set(path_${shipped} ${shipped})
    while(queue)
      list(POP_FRONT queue target)
      _qv_test_machine_part(${target} why)
      if(why)
        string(JOIN " -> " chain ${path_${target}})
        list(APPEND faults "  ${chain}: ${why}")
        continue()
      endif()
      set(links "")
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(values ${target} ${property})
        if(values)
          list(APPEND links ${values})
        endif()
      endforeach()
      foreach(entry IN LISTS links)
        _qv_linked_targets("${entry}" linked)
        foreach(next IN LISTS linked)
          get_target_property(imported ${next} IMPORTED)
          get_target_property(aliased ${next} ALIASED_TARGET)
          if(aliased)
            set(next ${aliased})
          endif()
          if(imported OR next IN_LIST seen)
            continue()
          endif()
          list(APPEND seen ${next})
          list(APPEND queue ${next})
          set(path_${next} ${path_${target}} ${next})
        endforeach()
      endforeach()
    endwhile()
  endforeach()
  if(faults)
    list(JOIN faults "\n" message)
    message(FATAL_ERROR "A shipped target builds on testing/ (the test machine):\n${message}")
  endif()
endfunction()
