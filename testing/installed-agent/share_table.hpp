#pragma once
// The stand-in's own shares, local listeners and peers, so that a create is
// listed until it is deleted and an opened listener can be closed. Handlers
// run on the stand-in's one thread, so the table needs no lock.
#include <boost/json/object.hpp>

boost::json::object shareCreate(const boost::json::object& request);
boost::json::object shareDelete(const boost::json::object& request);
boost::json::object shareList(const boost::json::object& request);
boost::json::object accessOpen(const boost::json::object& request);
boost::json::object accessClose(const boost::json::object& request);
boost::json::object netPaths(const boost::json::object& request);
