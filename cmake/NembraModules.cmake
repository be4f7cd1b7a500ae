# Helpers shared by every module.

set(NEMBRA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# nembra_module(<name> SOURCES ... DEPS ...): static library nembra_<name>
# from src/<name>, headers included as "<name>/file.hpp".
# Without SOURCES, every .cpp file of the calling folder is taken.
function(nembra_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(nembra_${name} STATIC ${ARG_SOURCES})
  target_include_directories(nembra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(nembra_${name} PRIVATE ${NEMBRA_WARNINGS})
  target_link_libraries(nembra_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(nembra_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# nembra_embed_text(<target> <namespace> <name> <file>): the file's text compiled into the target as the
# constant std::string_view <namespace>::<name> (cmake/embed_text.cmake); declare it `extern const` where
# it is read.
function(nembra_embed_text target namespace name file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAMESPACE=${namespace} -DNAME=${name}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# nembra_test(<module> <name> [SOURCES ...] (default: the folder's *_test.cpp) ... DEPS ... [LABELS ...] [WRAPPER cmd...]):
# one GoogleTest executable, every case registered with CTest and labelled by module.
function(nembra_test module name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  set(target test_${module}_${name})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${NEMBRA_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The application's caches (compiled tool modules) go to the build folder, never to the user's.
  set(test_env "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
  if(ARG_WRAPPER)
    # Wrapped executables (for example under Xvfb) run as one CTest test.
    add_test(NAME ${target} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES LABELS "${module};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                         ENVIRONMENT "${test_env}")
  else()
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${module};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${test_env}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Sanitizer build (scripts/test --sanitize): AddressSanitizer and UndefinedBehaviorSanitizer over every
# target, frame pointers kept for readable reports.
option(NEMBRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(NEMBRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
