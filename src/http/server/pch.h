// Precompiled once for the HTTP layer: the heavy Asio/Beast headers.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
