#pragma once

// The server's one way in to Asio and Beast, with the names the code uses for them.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> (fails under C++20).
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
