#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velmor_tunnel::detail {

// True when the calling thread runs ex's io_context (or is inside ex's strand) right now. The
// runtime's contexts each have one thread, so code for which this holds may touch what that
// context owns directly, without a hop.
inline bool running_here(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  using Io = asio::io_context::executor_type;
  using TrackedIo = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* io = ex.target<Io>()) return io->running_in_this_thread();
  if (const auto* io = ex.target<TrackedIo>()) return io->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<Io>>()) return s->running_in_this_thread();
  return false;
}

}  // namespace velmor_tunnel::detail
