#pragma once
// The bound operations of App by name: each takes a JSON array of arguments
// and gives a JSON result. The window and the headless test program use this
// one table, so both offer the same 67 operations with the same argument rules.
//
// A call line is {"id":<any JSON>,"method":"Name","args":[...]} ("args" may be
// left out for none). Wrong counts and wrong types give an error, never a crash.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace desktop {

class App;

struct Call {
  boost::json::value id;
  std::string method;
  boost::json::array args;
};

// Reads one call line; fails for anything that is not such an object.
base::Result<Call> decodeCall(std::string_view line);

// Runs the operation and gives its result as JSON text; fails for an unknown
// name, a wrong number of arguments, an argument of the wrong type, or an
// operation that itself reports an error.
base::Result<std::string> invoke(App& app, std::string_view method, const boost::json::array& args);

// The names of every bound operation, sorted.
std::vector<std::string> boundOperations();

// Checks the arguments against the operation without running it (the fuzz
// driver's view of the decoder).
base::Result<void> checkArgs(std::string_view method, const boost::json::array& args);

}  // namespace desktop
