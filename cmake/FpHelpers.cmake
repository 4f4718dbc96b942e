# Shared build helpers.

# Warnings for every target built from our own sources.
function(fp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# fp_sensor_component(NAME [ALGORITHM] SOURCES ...)
# One object library per folder of the sensor library. Every component is
# linked into the shared libfppellart and into the static fppellart_internal
# that the tests use. Runtime, device and capture code stops the process on
# signed overflow (-ftrapv); ALGORITHM components (image processing and
# matching) do not.
function(fp_sensor_component name)
  cmake_parse_arguments(ARG "ALGORITHM" "" "SOURCES;LIBS" ${ARGN})
  set(tgt fppellart_${name})
  set(srcs ${ARG_SOURCES})
  if(NOT srcs)
    # A folder that is still being filled: an empty unit stands in.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${tgt}_empty.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "// no sources yet\n")
    endif()
  endif()
  add_library(${tgt} OBJECT ${srcs})
  fp_warnings(${tgt})
  target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR}/libfppellart)
  target_compile_options(${tgt} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  if(ARG_ALGORITHM)
    # Image processing and matching arithmetic is C arithmetic: it wraps
    # (two's complement) and is never trapped; the sanitizers keep their
    # shift and bounds checks but not the signed-overflow one.
    target_compile_options(${tgt} PRIVATE -fwrapv)
    if(FP_SANITIZE OR FP_FUZZ)
      target_compile_options(${tgt} PRIVATE -fno-sanitize=signed-integer-overflow)
    endif()
  else()
    target_compile_options(${tgt} PRIVATE -ftrapv)
  endif()
  target_link_libraries(${tgt} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY FP_SENSOR_COMPONENTS ${tgt})
endfunction()

# fp_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [ISOLATE] [ISOLATE_ARGS ...] [ENV ...])
# A GoogleTest program registered with CTest. ISOLATE runs it inside the
# private mount namespace of tests/support/isolate.sh.
function(fp_gtest name)
  cmake_parse_arguments(ARG "ISOLATE" "TIMEOUT" "SOURCES;LIBS;LABELS;ISOLATE_ARGS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  fp_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads ${ARG_LIBS})
  if(ARG_ISOLATE)
    add_test(NAME ${name} COMMAND ${FP_ISOLATE} ${ARG_ISOLATE_ARGS} -- $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  set(env "FP_SOURCE_DIR=${PROJECT_SOURCE_DIR};FP_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(ARG_ENV)
    list(APPEND env ${ARG_ENV})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# fp_pytest(NAME FILE [ISOLATE] [ISOLATE_ARGS ...] [ENV ...] [LABELS ...])
# A pytest file run by the system python (python3-dbus, dbusmock).
function(fp_pytest name file)
  cmake_parse_arguments(ARG "ISOLATE" "TIMEOUT" "ISOLATE_ARGS;ENV;LABELS" ${ARGN})
  set(cmd /usr/bin/python3 -m pytest -q -p no:cacheprovider ${file})
  if(ARG_ISOLATE)
    add_test(NAME ${name} COMMAND ${FP_ISOLATE} ${ARG_ISOLATE_ARGS} -- ${cmd})
  else()
    add_test(NAME ${name} COMMAND ${cmd})
  endif()
  set(env "FP_SOURCE_DIR=${PROJECT_SOURCE_DIR};FP_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(ARG_ENV)
    list(APPEND env ${ARG_ENV})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# fp_add_child_dirs([EXCLUDE dir ...]): add_subdirectory for every folder
# below the current one that has a CMakeLists.txt, taking only the top-most
# one of each branch (it adds its own children). Lets each folder own its
# build file without a central list to edit.
macro(fp_add_child_dirs)
  cmake_parse_arguments(FPACD "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _fpacd_cmakes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _fpacd_cmakes)
  foreach(_fpacd_f ${_fpacd_cmakes})
    get_filename_component(_fpacd_d ${_fpacd_f} DIRECTORY)
    get_filename_component(_fpacd_name ${_fpacd_d} NAME)
    get_filename_component(_fpacd_p ${_fpacd_d} DIRECTORY)
    set(_fpacd_nested OFF)
    while(NOT _fpacd_p STREQUAL CMAKE_CURRENT_SOURCE_DIR AND NOT _fpacd_p STREQUAL "/")
      if(EXISTS ${_fpacd_p}/CMakeLists.txt)
        set(_fpacd_nested ON)
      endif()
      get_filename_component(_fpacd_p ${_fpacd_p} DIRECTORY)
    endwhile()
    file(RELATIVE_PATH _fpacd_rel ${CMAKE_CURRENT_SOURCE_DIR} ${_fpacd_d})
    if(NOT _fpacd_nested AND NOT _fpacd_rel IN_LIST FPACD_EXCLUDE)
      add_subdirectory(${_fpacd_d})
    endif()
  endforeach()
endmacro()

# fp_object_library(NAME SOURCES...): an object library that may still be
# empty while its folder is being filled (an empty translation unit stands in).
function(fp_object_library name)
  set(srcs ${ARGN})
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// no sources yet\n")
    endif()
    set(srcs ${empty})
  endif()
  add_library(${name} OBJECT ${srcs})
  fp_warnings(${name})
endfunction()

# fp_fuzz_target(NAME SOURCES ... LIBS ... SEEDS ... [KEYS] [ISOLATE_ARGS ...])
# A libFuzzer target of the fuzz build (-DFP_FUZZ=ON):
#   fuzz_NAME        the fuzzer, from SOURCES (they define
#                    LLVMFuzzerTestOneInput, and LLVMFuzzerInitialize if needed);
#   fuzz_NAME_seeds  the seed generator, from SEEDS: a main(argc, argv) that
#                    writes the seed inputs into the folder argv[1] with the
#                    product's own writers. It runs at build time; the seeds
#                    land in <build>/.../NAME-seeds;
#   CTest fuzz_NAME  runs the fuzzer for $FP_FUZZ_SECONDS (default 30) on its
#                    working corpus (<build>/.../NAME-work/corpus, kept between
#                    runs) and the seeds; a crash, leak, time-out or sanitizer
#                    report fails it and leaves the input in NAME-work/artifacts.
# LIBS: the object libraries of the product folders the target reaches (their
# objects go into one static archive, so only what is referenced is linked)
# and any other library (linked after them: system and test libraries that
# do not call back into the product).
# Both programs run in tests/support/isolate.sh with an empty tmpfs at
# /var/tmp/fp-fuzz (their scratch space, see tests/fuzz/support); KEYS also
# puts the key settings file at its fixed path; ISOLATE_ARGS adds more.
# The other builds replay the seeds through the same target (any compiler,
# the build's own sanitizers): there fuzz_NAME is SOURCES with
# tests/fuzz/support/replay_main.cpp instead of libFuzzer; CTest
# fuzz_NAME_seeds writes the seeds into <build>/.../NAME-replay-seeds, then
# CTest fuzz_NAME_replay runs every one through fuzz_NAME.
function(fp_fuzz_target name)
  cmake_parse_arguments(ARG "KEYS" "" "SOURCES;LIBS;SEEDS;ISOLATE_ARGS" ${ARGN})
  set(objects "")
  set(others "")
  foreach(lib ${ARG_LIBS})
    set(type "")
    if(TARGET ${lib})
      get_target_property(type ${lib} TYPE)
    endif()
    if(type STREQUAL "OBJECT_LIBRARY")
      list(APPEND objects ${lib})
    else()
      list(APPEND others ${lib})
    endif()
  endforeach()
  set(product fuzz_${name}_product)
  add_library(${product} STATIC)
  target_link_libraries(${product} PUBLIC ${objects})
  set(libs "$<LINK_GROUP:RESCAN,fp_fuzz_support,${product}>" ${others})

  set(isolate --tmpfs /var/tmp/fp-fuzz)
  if(ARG_KEYS)
    list(APPEND isolate --copy ${PROJECT_SOURCE_DIR}/libfppellart/security/keys/fp_keys.conf /etc/pellart/fp_keys.conf)
  endif()
  list(APPEND isolate ${ARG_ISOLATE_ARGS})
  set(env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

  add_executable(fuzz_${name}_seeds ${ARG_SEEDS})
  fp_warnings(fuzz_${name}_seeds)
  target_link_libraries(fuzz_${name}_seeds PRIVATE ${libs})

  if(NOT FP_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/support/replay_main.cpp)
    fp_warnings(fuzz_${name})
    target_link_libraries(fuzz_${name} PRIVATE ${libs})
    set(seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}-replay-seeds)
    add_test(NAME fuzz_${name}_seeds
      COMMAND ${FP_ISOLATE} ${isolate} -- ${PROJECT_SOURCE_DIR}/tests/fuzz/write_seeds.sh
              $<TARGET_FILE:fuzz_${name}_seeds> ${seeds})
    add_test(NAME fuzz_${name}_replay
      COMMAND ${FP_ISOLATE} ${isolate} -- $<TARGET_FILE:fuzz_${name}> ${seeds})
    set(replay_env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    set_tests_properties(fuzz_${name}_seeds PROPERTIES FIXTURES_SETUP fuzz_${name}_seeds ENVIRONMENT "${replay_env}")
    set_tests_properties(fuzz_${name}_replay PROPERTIES FIXTURES_REQUIRED fuzz_${name}_seeds ENVIRONMENT "${replay_env}")
    return()
  endif()

  add_executable(fuzz_${name} ${ARG_SOURCES})
  fp_warnings(fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${libs})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)

  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}-seeds)
  add_custom_command(OUTPUT ${seeds}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${seeds}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${seeds}
    COMMAND ${CMAKE_COMMAND} -E env ${env} ${FP_ISOLATE} ${isolate} -- $<TARGET_FILE:fuzz_${name}_seeds> ${seeds}
    COMMAND ${CMAKE_COMMAND} -E touch ${seeds}.stamp
    DEPENDS fuzz_${name}_seeds
    COMMENT "Seeds of fuzz_${name}"
    VERBATIM)
  add_custom_target(fuzz_${name}_corpus ALL DEPENDS ${seeds}.stamp)

  add_test(NAME fuzz_${name}
    COMMAND ${FP_ISOLATE} ${isolate} -- ${PROJECT_SOURCE_DIR}/tests/fuzz/run_target.sh
            $<TARGET_FILE:fuzz_${name}> ${seeds} ${CMAKE_CURRENT_BINARY_DIR}/${name}-work)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz ENVIRONMENT "${env}")
endfunction()
