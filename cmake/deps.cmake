find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# Asio is used with coroutines and without deprecated interfaces; Boost.System is header-only.
add_library(velmor_boost INTERFACE)
target_link_libraries(velmor_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(velmor_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# Precompiled Asio/Beast headers, shared by the Asio-heavy targets (compile time matters here).
function(velmor_asio_pch target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/experimental/channel.hpp>)
endfunction()
