# Shared helpers for the project's targets.

# GCC 12 reports -Wrestrict false positives inside std::string at -O3, and
# -Wmaybe-uninitialized ones inside std::optional, std::function and std::regex at -O3 and
# under the sanitizers (its bugs 105329 and 105562). Both stay on in the default build.
set(STRIDEWELL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-restrict>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release,Debug>>:-Wno-maybe-uninitialized>)

# stridewell_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(stridewell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${STRIDEWELL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Under ThreadSanitizer every test reads cmake/tsan.supp (each entry there says why it is not a
# race), also when ctest is run by hand; the caller's TSAN_OPTIONS still apply.
set(STRIDEWELL_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)
function(stridewell_test_env test)
  if(STRIDEWELL_TSAN_ONLY)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "TSAN_OPTIONS=string_append::suppressions=${STRIDEWELL_TSAN_SUPPRESSIONS}")
  endif()
endfunction()

# stridewell_test(NAME SOURCES ... LIBS ... [TSAN]) adds a GoogleTest binary run by ctest.
# TSAN marks tests of our own concurrent structures; the ThreadSanitizer build runs only those.
function(stridewell_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT STRIDEWELL_BUILD_TESTS)
    return()
  endif()
  if(STRIDEWELL_TSAN_ONLY AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES STRIDEWELL_TEST ON)
  target_compile_options(${name} PRIVATE ${STRIDEWELL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} stridewell_test_main)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
  stridewell_test_env(${name})
endfunction()

# The main of the test executables (cmake/test_main.cc), with GoogleTest and GoogleMock.
function(stridewell_test_main)
  if(STRIDEWELL_BUILD_TESTS AND NOT TARGET stridewell_test_main)
    stridewell_library(stridewell_test_main SOURCES ${PROJECT_SOURCE_DIR}/cmake/test_main.cc
                       PUBLIC_LIBS GTest::gtest GTest::gmock)
  endif()
endfunction()

# stridewell_pch(TARGET HEADER...) precompiles the given headers for the target when
# STRIDEWELL_PCH is on and the target has two or more sources (one precompiled header costs
# about as much as compiling one heavy source). Kept to headers that nearly every source of the
# target parses anyway: a precompiled header is read by every source of the target.
function(stridewell_pch target)
  if(NOT STRIDEWELL_PCH OR NOT ARGN)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "\\.cc$")
  list(LENGTH srcs count)
  if(count LESS 2)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()


# stridewell_proto(NAME PROTOS ...) generates C++ messages and gRPC stubs at build time.
function(stridewell_proto name)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/genproto)
  file(MAKE_DIRECTORY ${out_dir})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(gen ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h
            ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc
        --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
        --cpp_out=${out_dir}
        --grpc_out=${out_dir}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${rel}
      DEPENDS ${abs} protobuf::protoc gRPC::grpc_cpp_plugin
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.grpc.pb.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  if(STRIDEWELL_UNINSTRUMENTED_GENPROTO)
    # Generated code, like the protobuf and gRPC libraries under it, runs uninstrumented.
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  target_include_directories(${name} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()

# stridewell_folder_library(NAME [EXCLUDE file...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#                           [PCH header...])
# One static library from every .cc of the current folder except tests (*_test.cc) and the
# files named in EXCLUDE.
function(stridewell_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;PUBLIC_LIBS;PRIVATE_LIBS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A folder without sources yet: an interface library keeps its dependants linking.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  stridewell_library(${name} SOURCES ${srcs} PUBLIC_LIBS ${ARG_PUBLIC_LIBS}
                     PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
  stridewell_pch(${name} ${ARG_PCH})
endfunction()

# stridewell_folder_tests(PREFIX LIBS ... [LABELS ...] [TIMEOUT seconds] [PCH header...])
# One test executable, PREFIX_tests, from every *_test.cc of the folder (one link of the heavy
# libraries per folder in place of one per file), and one ctest entry per file, named
# PREFIX_<file>, that runs only that file's tests (cmake/test_main.cc), so ctest still runs the
# files in parallel and each in a process of its own. A test file that contains the line
# "// Runs under ThreadSanitizer." is labelled tsan; the ThreadSanitizer preset builds only
# those files into the executable.
function(stridewell_folder_tests prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS;PCH" ${ARGN})
  if(NOT STRIDEWELL_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(srcs)
  set(tsan_files)
  foreach(t ${tests})
    file(STRINGS ${t} marker REGEX "^// Runs under ThreadSanitizer\\.$")
    if(marker)
      list(APPEND tsan_files ${t})
    elseif(STRIDEWELL_TSAN_ONLY)
      continue()
    endif()
    list(APPEND srcs ${t})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(exe ${prefix}_tests)
  add_executable(${exe} ${srcs})
  set_target_properties(${exe} PROPERTIES STRIDEWELL_TEST ON)
  # Test code is compiled without optimisation and in batches of files: the code under test
  # keeps its preset's flags, while the test sources, heavy with assertion macros and fixtures
  # that are compiled again in every file, cost about half as much to build this way.
  target_compile_options(${exe} PRIVATE ${STRIDEWELL_WARNINGS} -O0)
  if(STRIDEWELL_TEST_BATCH GREATER 1)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
                                            UNITY_BUILD_BATCH_SIZE ${STRIDEWELL_TEST_BATCH})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} stridewell_test_main)
  stridewell_pch(${exe} ${ARG_PCH})
  foreach(t ${srcs})
    get_filename_component(stem ${t} NAME_WE)
    get_filename_component(name ${t} NAME)
    add_test(NAME ${prefix}_${stem} COMMAND ${exe} --test_file=${name})
    set(labels ${ARG_LABELS})
    if(t IN_LIST tsan_files)
      list(APPEND labels tsan)
    endif()
    set_tests_properties(${prefix}_${stem} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
    stridewell_test_env(${prefix}_${stem})
  endforeach()
endfunction()

# stridewell_exclude_non_tests_from_all(DIR): from DIR down, only test executables (and what
# they depend on) stay in the default target, so a sanitizer build compiles only what its tests
# run.
function(stridewell_exclude_non_tests_from_all dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(is_test ${t} STRIDEWELL_TEST)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT is_test)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    stridewell_exclude_non_tests_from_all(${d})
  endforeach()
endfunction()

# Link with lld when it is there: much faster than the default linker for the many test
# binaries that pull in gRPC and protobuf.
find_program(STRIDEWELL_LLD ld.lld)
if(STRIDEWELL_LLD)
  add_link_options(-fuse-ld=lld)
endif()
