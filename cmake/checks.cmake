# Checks of the tree as a whole, run at configure time once every target is defined (included
# from the top CMakeLists.txt after the modules, whose list of module files is module_lists).

# Every module folder belongs to exactly one side: the shared base, Pellum's or Wendle's. A folder
# listed here names itself and every module below it. The shared base links and includes neither
# program's modules; neither program's modules link or include the other's.
set(shared_folders verify waitFor pkg/errors pkg/strfmt pkg/flags pkg/glogflags pkg/httpserver pkg/connloop pkg/workers
    pkg/fd pkg/mounts pkg/stream pkg/task pkg/listener pkg/subprocess pkg/dirs pkg/rfc3339 pkg/ascii
    pkg/httpheader pkg/urlescape pkg/pathclean
    test/files test/http test/loopdev test/mountns test/program test/scripts test/task test/unixsock
    test/vsockshim
    bench/process bench/serve fuzz/check fuzz/driver)
set(pellum_folders cmd/pellum pkg/image pkg/net pkg/kvlog pkg/oci pkg/jsonio pkg/curlload pkg/sha256
    test/net test/netns test/pellum test/pull test/registry
    bench/json bench/pull bench/resolve
    fuzz/challenge fuzz/decompress fuzz/dhcp_domainsearch fuzz/dhcp_message fuzz/image_config
    fuzz/json_request fuzz/manifest fuzz/proxy fuzz/reference fuzz/tar)
set(wendle_folders cmd/wendle pkg/devmanager pkg/logserver pkg/loghandler pkg/logfile pkg/grpcserver
    pkg/annotations pkg/sandbox pkg/util/disk pkg/limitwriter pkg/protoruntime protocols
    test/grpc test/logfile test/proto test/wendle tools/protoc-gen-agent
    bench/codec bench/conns bench/grpc bench/logs bench/logtail
    fuzz/podstats fuzz/tessik fuzz/wendle)
set(agent_sides shared pellum wendle)
# What a module of each side may link and include besides its own side.
set(shared_allows)
set(pellum_allows shared)
set(wendle_allows shared)

# The sides that list folder (relative to the source root), in out.
function(agent_sides_of folder out)
  set(found)
  foreach(side IN LISTS agent_sides)
    foreach(f IN LISTS ${side}_folders)
      if(folder STREQUAL f OR folder MATCHES "^${f}/")
        list(APPEND found ${side})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The side of every module folder, as the variable side_of_<folder>; fails on a folder in no
# side or in more than one.
set(unlisted)
foreach(lists_file IN LISTS module_lists)
  get_filename_component(dir ${lists_file} DIRECTORY)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
  agent_sides_of(${folder} sides)
  list(LENGTH sides n)
  if(NOT n EQUAL 1)
    list(APPEND unlisted "${folder} (${sides})")
  endif()
  set(side_of_${folder} ${sides})
endforeach()
if(unlisted)
  list(JOIN unlisted "\n  " text)
  message(FATAL_ERROR "modules that are not on exactly one side (shared, Pellum's, Wendle's; cmake/checks.cmake):\n  ${text}")
endif()

# Every link between two targets of this tree, and every dependency added by hand
# (add_dependencies: a target built for another's use, such as a preloaded library whose path is
# compiled in), stays within what the depending module's side allows. Checking each direct one
# suffices: no side allows one that another allows beyond itself.
set(crossing)
foreach(lists_file IN LISTS module_lists)
  get_filename_component(dir ${lists_file} DIRECTORY)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
  set(from ${side_of_${folder}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    if(NOT type STREQUAL "UTILITY")
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND deps ${iface})
      endif()
    endif()
    get_target_property(manual ${t} MANUALLY_ADDED_DEPENDENCIES)
    if(manual)
      list(APPEND deps ${manual})
    endif()
    foreach(d IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(NOT TARGET ${d})
        continue()
      endif()
      get_target_property(imported ${d} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(ddir ${d} SOURCE_DIR)
      file(RELATIVE_PATH dfolder ${CMAKE_SOURCE_DIR} ${ddir})
      set(to ${side_of_${dfolder}})
      if(NOT to OR to STREQUAL from OR to IN_LIST ${from}_allows)
        continue()
      endif()
      if(d IN_LIST manual)
        list(APPEND crossing "${t} (${from}) depends on ${d} (${to})")
      else()
        list(APPEND crossing "${t} (${from}) links ${d} (${to})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(crossing)
  list(REMOVE_DUPLICATES crossing)
  list(JOIN crossing "\n  " text)
  message(FATAL_ERROR "modules link or depend on modules of a side they may not use:\n  ${text}")
endif()

# The same for includes, now and again in every test run (an edit of a source file does not
# configure again).
function(agent_check_side_includes from)
  set(forbidden)
  foreach(to IN LISTS agent_sides)
    if(NOT to STREQUAL from AND NOT to IN_LIST ${from}_allows)
      list(APPEND forbidden ${${to}_folders})
    endif()
  endforeach()
  set(ROOT ${CMAKE_SOURCE_DIR})
  set(FOLDERS ${${from}_folders})
  set(FORBIDDEN ${forbidden})
  include(cmake/check_includes.cmake)
  string(REPLACE ";" "," from_list "${${from}_folders}")
  string(REPLACE ";" "," forbidden_list "${forbidden}")
  add_test(NAME boundary_${from}_includes_no_other_side
           COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DFOLDERS=${from_list} -DFORBIDDEN=${forbidden_list}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
endfunction()
foreach(side IN LISTS agent_sides)
  agent_check_side_includes(${side})
endforeach()

# Every target that a benchmark script builds by name exists, so that a rename cannot break
# `make bench` unseen. A benchmark folder that defines no target (its peer library is missing) is
# left out. Editing a script configures again.
file(GLOB_RECURSE bench_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.sh)
set(missing_bench_targets)
foreach(script IN LISTS bench_scripts)
  get_filename_component(dir ${script} DIRECTORY)
  if(EXISTS ${dir}/CMakeLists.txt)
    get_property(defined DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    if(NOT defined)
      continue()
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(STRINGS ${script} lines REGEX "cmake --build .*(--target|-t) ")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*(--target|-t) +" "" names "${line}")
    string(REGEX REPLACE "[>);|&].*" "" names "${names}")
    separate_arguments(names UNIX_COMMAND "${names}")
    foreach(name IN LISTS names)
      if(name MATCHES "^[A-Za-z0-9_.+-]+$" AND NOT TARGET ${name})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${script})
        list(APPEND missing_bench_targets "${rel}: ${name}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(missing_bench_targets)
  list(JOIN missing_bench_targets "\n  " text)
  message(FATAL_ERROR "benchmark scripts build targets that do not exist:\n  ${text}")
endif()
