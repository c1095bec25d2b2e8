// kov-demo: the sample host of KovJobExec. It loads a server definition (the
// embedded default or a JSON file), starts the system in its documented
// order, runs a seeded mixed load of jobs and commands, shows progress,
// prints a report and shuts down cleanly. Exit status 0 only when every job
// ended as its plan said and nothing leaked.

#include <fstream>
#include <iostream>
#include <sstream>

#include "DemoConfig.h"
#include "DemoHost.h"
#include "DemoOptions.h"
#include "QLog/Log.h"
#include "QLog/SpdlogSinks.h"
#include "frame/QKovJobExecInitializer.h"

int main(int argc, char** argv) {
  KovDemo::DemoOptions options;
  if (auto code = KovDemo::ParseOptions(argc, argv, options)) return *code;
  if (options.printDefault) {
    std::cout << KovDemo::DefaultConfigJson() << "\n";
    return 0;
  }

  std::string text = KovDemo::DefaultConfigJson();
  if (!options.configPath.empty()) {
    std::ifstream in(options.configPath);
    if (!in) {
      std::cerr << "kov-demo: cannot read " << options.configPath << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  KovDemo::DemoConfig config;
  std::string error;
  if (!KovDemo::LoadConfig(text, config, error)) {
    std::cerr << "kov-demo: " << (options.configPath.empty() ? "embedded definition" : options.configPath) << ": "
              << error << "\n";
    return 2;
  }

  // Logging: the routers the definition enables go to the log file; the
  // ones named on the command line also to the console.
  QLog::SetAllRoutersEnabled(false);
  for (const auto& pair : config.routers) {
    const auto slash = pair.find('/');
    QLog::SetRouterEnabled(pair.substr(0, slash), pair.substr(slash + 1), true);
  }
  std::shared_ptr<QLog::Sink> fileSink;
  try {
    fileSink = QLog::MakeFileSink(options.logPath);
  } catch (const std::exception& e) {
    std::cerr << "kov-demo: " << e.what() << "\n";
    return 2;
  }
  QLog::AddSink(fileSink);
  std::shared_ptr<QLog::Sink> consoleSink;
  if (!options.consoleRouters.empty()) {
    for (const auto& pair : options.consoleRouters) {
      const auto slash = pair.find('/');
      QLog::SetRouterEnabled(pair.substr(0, slash), pair.substr(slash + 1), true);
    }
    consoleSink = QLog::MakeFilterSink(QLog::MakeConsoleSink(), options.consoleRouters);
    QLog::AddSink(consoleSink);
  }

  int code = 0;
  {
    // 1. The module initialiser lives while any object of the system is used.
    QKovJobExec::Initializer init;
    KovDemo::DemoHost host(options, std::move(config));
    code = host.Run();
  }
  QLog::FlushSinks();
  QLog::RemoveSink(fileSink);
  if (consoleSink) QLog::RemoveSink(consoleSink);
  return code;
}
