# System libraries, all from Debian packages that scripts/bootstrap installs.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kestro_asio INTERFACE)
target_include_directories(kestro_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Settings every translation unit must share:
#  - Asio picks aligned_alloc or operator new for its handler memory depending on whether a
#    standard header came before its own in the translation unit, so two units can disagree and
#    free memory with the wrong function. Disabling aligned_alloc makes every unit agree.
#  - Asio's memory fences around handler calls are redundant with the mutexes of its queues, and
#    ThreadSanitizer cannot follow fences (GCC refuses them under -fsanitize=thread).
#  - Asio looks for co_await support under clang in <experimental/coroutine>, which only libc++
#    has; with libstdc++ clang has <coroutine>, as GCC has, and Asio uses it when told.
target_compile_definitions(kestro_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_DISABLE_FENCED_BLOCK
                           $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(kestro_asio INTERFACE Threads::Threads)
# cpp-httplib for loopback test servers (Debian ships it as a compiled library).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# CLD2, the language detector of the output-language check (Debian ships no pkg-config file).
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY cld2 REQUIRED)
add_library(kestro_cld2 INTERFACE)
target_include_directories(kestro_cld2 SYSTEM INTERFACE ${CLD2_INCLUDE_DIR})
target_link_libraries(kestro_cld2 INTERFACE ${CLD2_LIBRARY})
