// Precompiled for mw_net only: Beast is slow to compile and stays inside net/.
#pragma once
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
