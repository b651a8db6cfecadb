# What ships never builds on the test machine: no target that the program's
# package carries (nor the machine's platform layer programs, which stand in
# for the system's), and nothing in its closure, may be test-only or take
# anything from a testing/ folder (the top one, a package's, or their build
# folders).
#
# Test-only is the target property QV_TEST_ONLY: qv_test and qv_fuzz set it,
# qv_package sets it for a package under a testing/ folder, and the check
# sets it on every other target defined under a testing/ folder or bench/,
# or that takes a source from one, before it looks.
#
# The closure of a shipped target is every target it reaches through a link
# list (LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES_DIRECT,
# imported targets followed too), $<TARGET_OBJECTS:>, a precompiled header
# reused from another target and a target a generator expression of an option
# names. Of each one its sources, precompiled headers, include and link
# folders, link items and options are searched, and its sources' own
# include folders and options. add_dependencies is build
# order, not linking, and is not followed.
#
# Which door closes where:
#   - At configure time, at the very end of the top directory (after every
#     deferred call, also those queued later), the closure as written: a
#     test-only target linked (also through INTERFACE_LINK_LIBRARIES_DIRECT,
#     $<TARGET_OBJECTS:>, $<TARGET_FILE:> in an option, or a deferred call);
#     paths made absolute and normalised (../../testing, <build>/cmd/../testing);
#     an include folder holding a testing/ folder (the repository root, so
#     that #include "testing/..." compiles); -I and -L options, -l and an
#     archive linked by its path; precompiled headers; sources by their real
#     path (a symbolic link) and by content (a configure_file copy of a
#     testing/ source has its bytes).
#   - At generate time, what generator expressions evaluate to, since a
#     target name or a path can be put together inside one: QV_TEST_ONLY is
#     a COMPATIBLE_INTERFACE_BOOL that a shipped target holds OFF, so CMake
#     itself refuses a test-only target anywhere in its link closure however
#     it got there (a name built in a generator expression, whole or split,
#     an imported target of a folder the check cannot see forwarding to
#     one); and the evaluated sources, include folders, options and link
#     items of every target of the closure are searched for testing/ paths
#     and test-only archives (file(GENERATE), an evaluation error naming the
#     target and the property when found).
# The fixture in cmake/tests/shipped holds one case per door.

# The programs and the module the program's package carries, and the
# platform layer's.
set(QV_SHIPPED_TARGETS quorvantide quorvantide-updater quorvantide-window-program quorvantide-window
    quorvantide-app-modes msiexec_standin_production powershell_standin_production)

# qv_test_only(<target>...): marks targets as the test machine's.
function(qv_test_only)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES QV_TEST_ONLY ON INTERFACE_QV_TEST_ONLY ON)
    set_property(TARGET ${target} APPEND PROPERTY COMPATIBLE_INTERFACE_BOOL QV_TEST_ONLY)
  endforeach()
endfunction()

# The folders below which nothing ships, real paths, with their build folders.
function(_qv_roots out)
  set(roots "")
  foreach(root IN ITEMS "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
    file(REAL_PATH "${root}" real)
    list(APPEND roots "${real}")
  endforeach()
  set(${out} "${roots}" PARENT_SCOPE)
endfunction()

# Sets <out> to the normalised real path of <path> (relative to <base>) when
# it lies in a testing/ folder of ours or bench/, else to nothing.
function(_qv_testing_path path base out)
  set(${out} "" PARENT_SCOPE)
  if(path STREQUAL "" OR path MATCHES "^<")
    return()
  endif()
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${base}" NORMALIZE OUTPUT_VARIABLE absolute)
  file(REAL_PATH "${absolute}" real)
  if(NOT DEFINED _qv_roots_value)
    _qv_roots(_qv_roots_value)
  endif()
  set(roots "${_qv_roots_value}")
  # The build folder may lie inside the source folder: it is tried first.
  foreach(root IN LISTS roots)
    cmake_path(IS_PREFIX root "${real}" NORMALIZE under)
    if(under)
      file(RELATIVE_PATH relative "${root}" "${real}")
      if("/${relative}/" MATCHES "/testing/" OR "${relative}/" MATCHES "^bench/")
        set(${out} "${real}" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

# <dir> and every directory added below it.
function(_qv_directories_below dir out)
  set(directories "${dir}")
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _qv_directories_below("${child}" below)
    list(APPEND directories ${below})
  endforeach()
  set(${out} "${directories}" PARENT_SCOPE)
endfunction()

# Every target defined in the directories below <dir>.
function(_qv_targets_below dir out)
  _qv_directories_below("${dir}" directories)
  set(targets "")
  foreach(directory IN LISTS directories)
    get_property(defined DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${defined})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Marks every target of a testing/ folder or bench/ test-only: defined there,
# or taking a source from there.
function(_qv_mark_test_only targets)
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    _qv_testing_path("${source_dir}" "${source_dir}" why)
    if(NOT why)
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\$<" AND NOT why)
          _qv_testing_path("${source}" "${source_dir}" why)
        endif()
      endforeach()
    endif()
    if(why)
      qv_test_only(${target})
    endif()
  endforeach()
endfunction()

# The file names (and -l names) of the test-only libraries, so that a link by
# path or -l finds them.
function(_qv_output_name target out)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(_qv_test_only_files targets out_files out_names)
  set(files "")
  set(names "")
  set(shipped_names "")
  foreach(shipped IN LISTS QV_SHIPPED_TARGETS)
    if(TARGET ${shipped})
      _qv_output_name(${shipped} name)
      list(APPEND shipped_names "${name}")
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(test_only ${target} QV_TEST_ONLY)
    get_target_property(type ${target} TYPE)
    if(NOT test_only OR NOT type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
      continue()
    endif()
    _qv_output_name(${target} name)
    # A test machine's build of a shipped library carries its name.
    if(name IN_LIST shipped_names)
      continue()
    endif()
    list(APPEND names "${name}")
    list(APPEND files "lib${name}.a" "lib${name}.so" "${name}.so")
  endforeach()
  set(${out_files} "${files}" PARENT_SCOPE)
  set(${out_names} "${names}" PARENT_SCOPE)
endfunction()

# The content hashes of the sources in testing/ folders (a copy of one is
# one of them): the top one and those of the package folders.
function(_qv_testing_hashes out)
  _qv_directories_below("${PROJECT_SOURCE_DIR}" directories)
  set(globs "")
  foreach(directory IN LISTS directories)
    list(APPEND globs "${directory}/testing/*")
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${globs})
  set(hashes "")
  foreach(file IN LISTS files)
    if(file MATCHES "/node_modules/" OR NOT file MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp)$")
      continue()
    endif()
    file(SIZE "${file}" size)
    if(size GREATER 0)
      file(SHA256 "${file}" hash)
      list(APPEND hashes ${hash})
    endif()
  endforeach()
  set(${out} "${hashes}" PARENT_SCOPE)
endfunction()

# The targets of ours (and imported ones) an entry names, directly or as a
# word of a generator expression.
function(_qv_named_targets entry out)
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

# The plain pieces of a value: generator expression markers and SHELL: taken
# away, options split at spaces and -Wl, commas, option prefixes dropped.
function(_qv_pieces value out)
  string(REGEX REPLACE "\\$<[A-Za-z_]+:" ";" value "${value}")
  string(REGEX REPLACE "\\$<[A-Za-z_]+>|>" ";" value "${value}")
  string(REPLACE "SHELL:" "" value "${value}")
  string(REGEX REPLACE "[ ,=]" ";" value "${value}")
  set(pieces "")
  foreach(piece IN LISTS value)
    string(REGEX REPLACE "^-(I|L|isystem|iquote|idirafter|include|imacros|Wl|Xlinker)" "" piece "${piece}")
    if(NOT piece STREQUAL "")
      list(APPEND pieces "${piece}")
    endif()
  endforeach()
  set(${out} "${pieces}" PARENT_SCOPE)
endfunction()

# Why <value> of <property> (<label> in the message) lets testing/ in, or
# nothing. Reads the test-only libraries' <files> and <names> and the
# testing/ sources' <hashes> of its caller.
function(_qv_value_fault property label value source_dir out)
  set(${out} "" PARENT_SCOPE)
  _qv_pieces("${value}" pieces)
  foreach(piece IN LISTS pieces)
    if(TARGET "${piece}")
      continue()
    endif()
    if(piece MATCHES "^-l(:?)(.+)$")
      set(name "${CMAKE_MATCH_2}")
      if(name IN_LIST names OR name IN_LIST files)
        set(${out} "${label} links ${piece}, a test-only library" PARENT_SCOPE)
        return()
      endif()
      continue()
    endif()
    get_filename_component(file_name "${piece}" NAME)
    if(piece MATCHES "/" AND file_name IN_LIST files)
      set(${out} "${label} links ${piece}, a test-only library" PARENT_SCOPE)
      return()
    endif()
    if(NOT piece MATCHES "/" AND NOT property MATCHES "SOURCES|PRECOMPILE_HEADERS")
      continue()
    endif()
    _qv_testing_path("${piece}" "${source_dir}" real)
    if(real)
      set(${out} "${label} holds ${piece} (${real})" PARENT_SCOPE)
      return()
    elseif(property MATCHES "INCLUDE_DIRECTORIES")
      cmake_path(ABSOLUTE_PATH piece BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE folder)
      _qv_testing_path("${folder}/testing" "${folder}" inside)
      if(inside AND IS_DIRECTORY "${inside}")
        set(${out} "${label} holds ${piece}, which puts ${inside} in reach (#include \"testing/...\")"
            PARENT_SCOPE)
        return()
      endif()
    elseif(property MATCHES "SOURCES|PRECOMPILE_HEADERS")
      cmake_path(ABSOLUTE_PATH piece BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE file)
      if(NOT EXISTS "${file}")
        cmake_path(ABSOLUTE_PATH piece BASE_DIRECTORY "${PROJECT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE file)
      endif()
      if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
        file(SHA256 "${file}" hash)
        if(hash IN_LIST hashes)
          set(${out} "${label} holds ${piece}, a copy of a source in testing/" PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# Why <target>, a member of a shipped target's closure, builds on testing/,
# or nothing; <next> the targets it reaches.
function(_qv_fault target files names hashes out_why out_next)
  set(why "")
  set(next "")
  get_target_property(test_only ${target} QV_TEST_ONLY)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(test_only)
    set(why "test-only (QV_TEST_ONLY; defined in ${source_dir})")
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  set(properties INTERFACE_LINK_LIBRARIES INTERFACE_LINK_LIBRARIES_DIRECT INTERFACE_INCLUDE_DIRECTORIES
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_SOURCES INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS
      INTERFACE_LINK_DIRECTORIES INTERFACE_PRECOMPILE_HEADERS)
  set(built OFF)
  if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
    set(built ON)
    list(APPEND properties LINK_LIBRARIES SOURCES INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_FLAGS LINK_OPTIONS
         LINK_FLAGS STATIC_LIBRARY_OPTIONS LINK_DIRECTORIES PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM)
  endif()
  foreach(property IN LISTS properties)
    get_target_property(values ${target} ${property})
    if(NOT values)
      continue()
    endif()
    foreach(value IN LISTS values)
      _qv_named_targets("${value}" named)
      list(APPEND next ${named})
      if(NOT why AND NOT imported AND NOT (named AND NOT value MATCHES "\\$<"))
        _qv_value_fault(${property} ${property} "${value}" "${source_dir}" why)
      endif()
    endforeach()
  endforeach()
  # A source's own include folders and options.
  if(built AND NOT why)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR why)
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE file)
      foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_FLAGS)
        get_source_file_property(values "${file}" TARGET_DIRECTORY ${target} ${property})
        foreach(value IN LISTS values)
          if(NOT why AND NOT value STREQUAL "NOTFOUND")
            _qv_value_fault(${property} "${property} of ${source}" "${value}" "${source_dir}" why)
          endif()
        endforeach()
      endforeach()
    endforeach()
  endif()
  set(${out_why} "${why}" PARENT_SCOPE)
  set(${out_next} "${next}" PARENT_SCOPE)
endfunction()

# A regular expression alternative for a literal text.
function(_qv_regex_literal text out)
  string(REGEX REPLACE "([][+.*?()^$|\\\\{}])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# At generate time: the evaluated sources, include folders, options and link
# items of each target of <closure> searched; a hit is an evaluation error
# naming the target and the property. (CMake's regular expressions hold at
# most nine groups: the search has none.)
function(_qv_check_evaluated closure names)
  set(alternatives "")
  _qv_roots(roots)
  foreach(root IN LISTS roots)
    _qv_regex_literal("${root}" root)
    foreach(inside "testing" ".*/testing")
      list(APPEND alternatives "^[-A-Za-z]*${root}/${inside}$" "^[-A-Za-z]*${root}/${inside}/")
    endforeach()
  endforeach()
  _qv_regex_literal("${PROJECT_SOURCE_DIR}" source)
  # A relative path (an option's -I../testing) is searched too.
  list(APPEND alternatives "^-?[A-Za-z]*[.A-Za-z0-9_][^;]*/testing$" "^-?[A-Za-z]*[.A-Za-z0-9_][^;]*/testing/"
       "^testing$" "^testing/" "^-[A-Za-z]+testing$" "^-[A-Za-z]+testing/"
       "^[-A-Za-z]*${source}/bench$" "^[-A-Za-z]*${source}/bench/")
  foreach(name IN LISTS names)
    _qv_regex_literal("${name}" name)
    list(APPEND alternatives "^-l:?${name}$" "^-l:?lib${name}\\.a$" "^-l:?lib${name}\\.so$"
         "/lib${name}\\.a$" "/lib${name}\\.so$")
  endforeach()
  list(JOIN alternatives "|" regex)
  set(content "")
  foreach(target IN LISTS closure)
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    foreach(property SOURCES INCLUDE_DIRECTORIES COMPILE_OPTIONS LINK_OPTIONS LINK_DIRECTORIES
                     PRECOMPILE_HEADERS LINK_LIBRARIES)
      set(hits "$<FILTER:$<PATH:NORMAL_PATH,$<TARGET_PROPERTY:${target},${property}>>,INCLUDE,${regex}>")
      list(APPEND content "$<$<BOOL:${hits}>:$<TARGET_FILE:A shipped target builds on testing/: ${target} ${property} (evaluated)>>")
    endforeach()
  endforeach()
  list(JOIN content "" content)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/shipped-check.txt" CONTENT "${content}")
endfunction()

function(_qv_check_shipped_targets_now)
  # The call runs in the top directory, which may be another project's.
  get_property(PROJECT_SOURCE_DIR GLOBAL PROPERTY _QV_SOURCE_DIR)
  get_property(PROJECT_BINARY_DIR GLOBAL PROPERTY _QV_BINARY_DIR)
  get_property(QV_SHIPPED_TARGETS GLOBAL PROPERTY _QV_SHIPPED_TARGETS)
  # Another deferred call queued after this one may still add a link: run
  # after it.
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" GET_CALL_IDS pending)
  if(pending)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _qv_check_shipped_targets_now)
    return()
  endif()
  _qv_targets_below("${PROJECT_SOURCE_DIR}" all)
  _qv_mark_test_only("${all}")
  _qv_test_only_files("${all}" files names)
  _qv_testing_hashes(hashes)
  set(faults "")
  set(closure "")
  foreach(shipped IN LISTS QV_SHIPPED_TARGETS)
    if(NOT TARGET ${shipped})
      continue() # not in this tree (the window is built with the page only)
    endif()
    set_target_properties(${shipped} PROPERTIES QV_TEST_ONLY OFF)
    # Breadth first, keeping the path to each target for the message.
    set(queue ${shipped})
    set(seen ${shipped})
    set(path_${shipped} ${shipped})
    while(queue)
      list(POP_FRONT queue target)
      if(NOT DEFINED why_${target})
        _qv_fault(${target} "${files}" "${names}" "${hashes}" why_${target} next_${target})
      endif()
      set(why "${why_${target}}")
      set(linked "${next_${target}}")
      if(why)
        string(JOIN " -> " chain ${path_${target}})
        list(APPEND faults "  ${chain}: ${why}")
        continue()
      endif()
      foreach(next IN LISTS linked)
        get_target_property(aliased ${next} ALIASED_TARGET)
        if(aliased)
          set(next ${aliased})
        endif()
        if(next IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${next})
        list(APPEND queue ${next})
        set(path_${next} ${path_${target}} ${next})
      endforeach()
    endwhile()
    list(APPEND closure ${seen})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  _qv_check_evaluated("${closure}" "${names}")
  if(faults)
    list(JOIN faults "\n" message)
    message(FATAL_ERROR "A shipped target builds on testing/ (the test machine):\n${message}")
  endif()
endfunction()

# Queues the check at the end of the top directory, after what is queued
# there so far and what is queued later.
function(qv_check_shipped_targets)
  set_property(GLOBAL PROPERTY _QV_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY _QV_BINARY_DIR "${PROJECT_BINARY_DIR}")
  set_property(GLOBAL PROPERTY _QV_SHIPPED_TARGETS "${QV_SHIPPED_TARGETS}")
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _qv_check_shipped_targets_now)
endfunction()
