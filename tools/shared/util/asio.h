// The one place that includes asio and names the parts of it this project
// uses. In asio 1.22 as_tuple and the awaitable operators still live in
// asio::experimental; when they move, only this file changes.
#ifndef VORN_UTIL_ASIO_H_
#define VORN_UTIL_ASIO_H_

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>

namespace util {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using TcpSocket = asio::ip::tcp::socket;

// Completion token for coroutines that never throws: the result arrives as a
// tuple whose first element is the error code. Every operand of a race (||)
// must use it, since a branch that throws never wins a race in asio 1.22.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

using namespace asio::experimental::awaitable_operators;  // NOLINT: operators || and &&

}  // namespace util

#endif  // VORN_UTIL_ASIO_H_
