// The event-loop library as the agent uses it: Boost.Asio with C++20 coroutines. Every file that
// awaits or spawns includes this header instead of the library's own, so the coroutine support is
// switched on the same way for every compiler (the library only detects it for g++).
#pragma once

// std::exchange, which the library's awaitable uses without including its header.
#include <utility>

#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

// g++ 12 takes the library's recycling allocator for a coroutine's frame (its own operator new
// and delete, a matched pair) for a mismatch once the frame's release is inlined into the
// coroutine; the warning is reported at the end of every such coroutine, so it can only be
// silenced here, for the files that use coroutines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvo::net {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;

}  // namespace korvo::net
