// The one I/O model of the program: Boost.Asio with C++20 coroutines.
//
// Include this (not Asio directly) in component code. It is heavy: keep it out
// of headers that parsers, codecs and other widely included code use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace asio = boost::asio;

using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// A coroutine. Its executor is the strand it was spawned on.
template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace common
