#pragma once
// Sinks that write rendered lines through spdlog: the console (standard
// error) and a file.

#include <memory>
#include <string>

#include "QLog/Log.h"

namespace QLog {

std::shared_ptr<Sink> MakeConsoleSink();
// Appends to `path` (created if missing); throws std::runtime_error when the
// file cannot be opened.
std::shared_ptr<Sink> MakeFileSink(const std::string& path, bool truncate = true);
// Passes on only records of the given component/level pairs (each
// "Component/Level") to `inner`.
std::shared_ptr<Sink> MakeFilterSink(std::shared_ptr<Sink> inner, std::vector<std::string> pairs);

}  // namespace QLog
