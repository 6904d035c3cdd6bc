# Helpers shared by every module's CMakeLists.txt.
#
#   pellum_module(NAME SOURCES a.cc b.cc DEPS other_module Some::lib)
#     A static library; headers are included as "pkg/.../x.h" from the repository root.
#   pellum_test(NAME SOURCES x_test.cc DEPS module [LABELS slow] [TIMEOUT s])
#     A GoogleTest binary whose tests CTest discovers at test time.
#   pellum_program(NAME SOURCES main.cc DEPS ...)
#     An executable installed to bin/.
#   pellum_fuzz(NAME SOURCES x_fuzz.cc DEPS module ... CORPUS corpus)
#     A fuzz target (LLVMFuzzerTestOneInput) in fuzz/NAME, built as fuzz_NAME. With FUZZ=ON a
#     libFuzzer binary; otherwise linked with the replay driver of fuzz/driver. Either way CTest
#     replays every file of the corpus folder through it (label "fuzz").

add_library(pellum_options INTERFACE)
target_include_directories(pellum_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_options(pellum_options INTERFACE -Wall -Wextra)
target_link_libraries(pellum_options INTERFACE Threads::Threads)

function(pellum_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_link_libraries(${name} PUBLIC pellum_options ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE pellum_options ${M_DEPS})
  endif()
endfunction()

function(pellum_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE pellum_options ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES ${props})
endfunction()

function(pellum_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE pellum_options ${P_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

function(pellum_fuzz fuzz_name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "pellum_fuzz(${fuzz_name}): CORPUS is required")
  endif()
  set(name fuzz_${fuzz_name})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE pellum_options fuzz_check ${F_DEPS})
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

#   pellum_proto(NAME PROTO x.proto RULES logservice|podstats|podagent DEPS ...)
#     A schema module: our protoc plugin generates the records and codecs of x.proto (in the
#     calling folder) at build time into the build tree ("<folder>/x.pb.h" and ".pb.cc"), and the
#     module compiles them. protoc runs with the repository root as include path, so descriptor file
#     names are the paths from the root, and with protocols/k8s for the Kubernetes stubs.
function(pellum_proto name)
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
  pellum_module(${name} SOURCES ${CMAKE_BINARY_DIR}/${stem}.pb.cc DEPS pkg_protoruntime ${P_DEPS})
endfunction()
