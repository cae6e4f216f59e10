# Sanitizer builds. OSTIAR_SANITIZE lists the sanitizers for -fsanitize=, e.g. "address,undefined"
# or "thread"; empty (the default) builds without any. scripts/sanitize configures its own build
# directories with it.
set(OSTIAR_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...), e.g. address,undefined or thread")

if(OSTIAR_SANITIZE)
  add_compile_options(-fsanitize=${OSTIAR_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OSTIAR_SANITIZE})
  if(OSTIAR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fenced blocks use atomic_thread_fence, which TSan does not model: an ordering it
    # misses can only show up as a report, never hide one. g++ warns at each of hundreds of
    # instantiations.
    add_compile_options(-Wno-tsan)
  endif()
  if(OSTIAR_SANITIZE MATCHES "undefined")
    # Undefined behaviour stops the program like a memory error, so no test can pass over it.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()

  # The black-box tests start the service and the tools with an environment of their own, so the
  # runtime options are built into every program instead of read from *SAN_OPTIONS. Reports go to
  # files in the build directory, where scripts/sanitize looks for them after the run.
  if(NOT OSTIAR_FUZZ)
    set(OSTIAR_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
    add_library(ostiar_sanitizer_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)
    target_compile_definitions(ostiar_sanitizer_options PRIVATE
        OSTIAR_SANITIZER_LOG_PATH="${OSTIAR_SANITIZER_REPORTS}/report")
    link_libraries(ostiar_sanitizer_options)
  endif()
endif()
