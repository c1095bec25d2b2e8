#pragma once
// Sinks that write rendered lines through spdlog: the console (standard
// error) and a file. Each record becomes exactly one line, RenderLine's, in
// which control characters of the record's text and context are escaped
// (QLog/LineEscape.h): an insert cannot start a record of its own or send
// control sequences to a terminal.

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
