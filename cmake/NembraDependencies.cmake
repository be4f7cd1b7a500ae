# Third-party libraries, all from Debian packages except wasmtime (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(EGL IMPORTED_TARGET egl)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
find_package(benchmark QUIET)

# wasmtime C/C++ API: a static bundle plus its headers.
if(EXISTS ${NEMBRA_WASMTIME_PREFIX}/lib/libnembra_wasmtime.a)
  add_library(nembra_wasmtime_c STATIC IMPORTED GLOBAL)
  set_target_properties(nembra_wasmtime_c PROPERTIES
    IMPORTED_LOCATION ${NEMBRA_WASMTIME_PREFIX}/lib/libnembra_wasmtime.a
    INTERFACE_INCLUDE_DIRECTORIES ${NEMBRA_WASMTIME_PREFIX}/include
    INTERFACE_LINK_LIBRARIES "Threads::Threads;dl;m")
  add_library(Nembra::wasmtime ALIAS nembra_wasmtime_c)
else()
  message(WARNING "wasmtime not found under ${NEMBRA_WASMTIME_PREFIX}: run scripts/setup")
endif()
