#pragma once
// How the service awaits an Asio operation whose failure is an ordinary
// outcome (a peer that left, a timer cancelled): as a tuple of the error and
// the results, tested where it is awaited, instead of an exception.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace userserver::core {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace userserver::core
