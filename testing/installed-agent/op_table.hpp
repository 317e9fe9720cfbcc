#pragma once
// The ops this stand-in knows, one handler each: the answer it gives when the
// reply table has no entry for the op. An op missing here is answered as an
// agent answers an op it does not know. Add an op by adding its handler.
#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <string>

using OpHandler = std::function<boost::json::object(const boost::json::object& request)>;

const std::map<std::string, OpHandler>& opTable();

// The answer to an op that no handler knows.
boost::json::object unknownOp(const std::string& op);
