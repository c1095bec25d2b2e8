#include "QLogRouter/LogRouter.h"

#include <atomic>

#include "KovHost/HostInterfaces.h"
#include "QBase/WideText.h"
#include "QLog/Log.h"

namespace QLogRouter {
namespace {
std::atomic<int> gLive{0};
}

Initializer::Initializer() { gLive.fetch_add(1); }
Initializer::~Initializer() { gLive.fetch_sub(1); }
int Initializer::LiveCount() { return gLive.load(); }

SmartZunProcessContextChanger::SmartZunProcessContextChanger(ICZunProcessContext* context)
    : mPrevious(QLog::GetThreadContext()) {
  std::string name = "<no context>";
  if (context) {
    KovBStr text;
    if (SUCCEEDED(context->get_Name(&text))) name = QBase::ToUtf8(text.Str());
  }
  QLog::SetThreadContext(std::move(name));
}

SmartZunProcessContextChanger::~SmartZunProcessContextChanger() { QLog::SetThreadContext(std::move(mPrevious)); }

}  // namespace QLogRouter
