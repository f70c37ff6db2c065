# The libraries the build uses, each looked for once here so that a missing
# one stops configure with a line saying what to install (the layers' own
# find calls then take the cached result). `scripts/setup` installs the
# programs' libraries, `scripts/setup test` those of the tests too.

# CMake wraps an error's text and adds a call stack: the advice goes first, on
# one line of its own.
function(sonaria_missing what package)
  message(NOTICE "${what} not found: on Debian, apt-get install ${package} "
                 "(scripts/setup installs all the programs need)${ARGN}")
  message(FATAL_ERROR "missing ${package}")
endfunction()
function(sonaria_missing_for_tests what package)
  message(NOTICE "${what} not found: on Debian, apt-get install ${package} "
                 "(scripts/setup test installs all the tests need)${ARGN}")
  message(FATAL_ERROR "missing ${package}")
endfunction()

# The programs.
find_path(MHD_INCLUDE_DIR microhttpd.h)
find_library(MHD_LIBRARY microhttpd)
if(NOT MHD_INCLUDE_DIR OR NOT MHD_LIBRARY)
  sonaria_missing("The HTTP library libmicrohttpd (the web view) was" libmicrohttpd-dev)
endif()
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  sonaria_missing("The TLS library OpenSSL (for network lines) was" libssl-dev)
endif()
find_package(yaml-cpp QUIET)
if(NOT yaml-cpp_FOUND)
  sonaria_missing("The YAML library yaml-cpp (sonaria-probe's machines file) was" libyaml-cpp-dev)
endif()
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  sonaria_missing("The JSON library nlohmann-json was" nlohmann-json3-dev)
endif()
find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND)
  sonaria_missing("The compression library zlib (the timeline page) was" zlib1g-dev)
endif()

# The tests and benchmarks only: the programs build without them.
if(BUILD_TESTING)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
    sonaria_missing_for_tests("GoogleTest and GoogleMock, which the tests need, were" "libgtest-dev libgmock-dev"
                              "; -DBUILD_TESTING=OFF builds the programs alone")
  endif()
  find_program(SONARIA_GROFF groff)
  if(NOT SONARIA_GROFF)
    sonaria_missing_for_tests("groff, which the man pages' test needs, was" groff-base)
  endif()
  find_program(SONARIA_MANDOC mandoc)
  if(NOT SONARIA_MANDOC)
    sonaria_missing_for_tests("mandoc, which the man pages' lint test needs, was" mandoc)
  endif()
  if(SONARIA_BENCH)
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
      sonaria_missing_for_tests("Google Benchmark, which the benchmarks need, was" libbenchmark-dev
                                "; -DSONARIA_BENCH=OFF leaves the benchmarks out")
    endif()
  endif()
endif()
