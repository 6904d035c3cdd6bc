# Helpers shared by every module's CMakeLists.txt. Target names follow the module's folder, so
# they are unique by construction: pkg/util/disk is `pkg_util_disk`, its tests `pkg_util_disk_test`
# or `pkg_util_disk_<what>_test`, test/registry is `test_registry`; a second library of a folder
# is `<folder name>_<what>` (protocols/wendle's `protocols_wendle_service`).
#
#   agent_module(NAME SOURCES a.cc b.cc DEPS other_module Some::lib)
#     A static library (an interface library without sources); headers are included as
#     "pkg/.../x.h" from the repository root.
#   agent_test(NAME SOURCES x_test.cc DEPS module [LABELS slow tsan] [TIMEOUT s])
#     A GoogleTest binary whose tests CTest discovers at test time. Label "slow": long real-time
#     waits (left out of the sanitizer runs); "tsan": the test starts threads or shares state
#     between them and runs in the ThreadSanitizer build, whose target `tsan_tests` builds only
#     these binaries.
#   agent_program(NAME SOURCES main.cc DEPS ...)
#     An executable installed to bin/, named as its users call it.
#   agent_bench(NAME SOURCES x.cc DEPS ...)
#     A benchmark executable: built, never installed, never run by CTest.
#   agent_proto(NAME PROTO x.proto RULES ... DEPS ...)
#     A schema module generated from x.proto by our protoc plugin (see below).
#   agent_fuzz(NAME SOURCES x_fuzz.cc DEPS module ... CORPUS corpus)
#     A fuzz target (LLVMFuzzerTestOneInput) in fuzz/NAME, built as fuzz_NAME. With FUZZ=ON a
#     libFuzzer binary; otherwise linked with the replay driver of fuzz/driver. Either way CTest
#     replays every file of the corpus folder through it (label "fuzz").

add_library(agent_options INTERFACE)
target_include_directories(agent_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_options(agent_options INTERFACE -Wall -Wextra)
target_link_libraries(agent_options INTERFACE Threads::Threads)

# The target name of the module in the current folder: its path below the root, "/" made "_".
function(agent_module_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Fails the configure step unless `name` is the folder's module name, or that name followed by
# "_<what>" and then `suffix` (which may be empty).
function(agent_check_name name suffix)
  agent_module_name(base)
  if(NOT name STREQUAL "${base}${suffix}" AND NOT name MATCHES "^${base}_[A-Za-z0-9_]+${suffix}$")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: target \"${name}\" must be named after its folder: "
                        "\"${base}${suffix}\" or \"${base}_<what>${suffix}\"")
  endif()
endfunction()

function(agent_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  agent_check_name(${name} "")
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PUBLIC agent_options ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE agent_options ${M_DEPS})
  endif()
endfunction()

function(agent_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  agent_check_name(${name} _test)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE agent_options ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY agent_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES ${props})
endfunction()

function(agent_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE agent_options ${P_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

function(agent_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  agent_check_name(${name} "")
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE agent_options ${B_DEPS})
endfunction()

function(agent_fuzz fuzz_name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "agent_fuzz(${fuzz_name}): CORPUS is required")
  endif()
  set(name fuzz_${fuzz_name})
  agent_check_name(${name} "")
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE agent_options fuzz_check ${F_DEPS})
  # The corpus is named relative to the target's folder: a target may chroot (see fuzz/tar).
  if(FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # -runs=0: execute every corpus file once, then stop.
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${F_CORPUS} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    target_link_libraries(${name} PRIVATE fuzz_driver)
    add_test(NAME ${name}_corpus COMMAND ${name} ${F_CORPUS} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

#   agent_proto(NAME PROTO x.proto RULES logservice|podstats|podagent DEPS ...)
#     A schema module: our protoc plugin generates the records and codecs of x.proto (in the
#     calling folder) at build time into the build tree ("<folder>/x.pb.h" and ".pb.cc"), and the
#     module compiles them. protoc runs with the repository root as include path, so descriptor file
#     names are the paths from the root, and with protocols/k8s for the Kubernetes stubs.
function(agent_proto name)
  cmake_parse_arguments(P "" "PROTO;RULES" "DEPS;IMPORTS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${P_PROTO})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  file(GLOB_RECURSE k8s_protos CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/protocols/k8s/*.proto)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${stem}.pb.h ${CMAKE_BINARY_DIR}/${stem}.pb.cc
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${Protobuf_PROTOC_EXECUTABLE} --plugin=protoc-gen-agent=$<TARGET_FILE:protoc-gen-agent>
      --agent_out=rules=${P_RULES}:${CMAKE_BINARY_DIR}
      -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/protocols/k8s ${rel}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${P_PROTO} protoc-gen-agent ${k8s_protos} ${P_IMPORTS}
    COMMENT "Generating ${stem}.pb.cc"
    VERBATIM)
  agent_module(${name} SOURCES ${CMAKE_BINARY_DIR}/${stem}.pb.cc DEPS pkg_protoruntime ${P_DEPS})
endfunction()
