/*
 * Counts live initializers and changes the calling thread's log context for a scope. The changer
 * lends QLog a pointer to a name and later puts back the pointer it got in exchange, so nested
 * changers must end in reverse order.
 */
#include "QLogRouter/LogRouter.h"

#include <atomic>

#include "KovInterfaces/HostInterfaces.h"
#include "QBase/WideText.h"
#include "QCom/Com.h"
#include "QLog/Log.h"

namespace QLogRouter {
namespace {
std::atomic<int> gLive{0};
}

Initializer::Initializer() { gLive.fetch_add(1); }
Initializer::~Initializer() { gLive.fetch_sub(1); }
int Initializer::LiveCount() { return gLive.load(); }

namespace {
const std::string& NoContextName() {
  static const std::string sName = "<no context>";
  return sName;
}
}  // namespace

SmartZunProcessContextChanger::SmartZunProcessContextChanger(ICZunProcessContext* context) {
  // This name also stays in use when get_Name fails.
  const std::string* name = &NoContextName();
  if (context) {
    KovBStr text;
    if (SUCCEEDED(context->get_Name(&text))) {
      mName = QBase::ToUtf8(text.Str());
      name = &mName;
    }
  }
  mpPrevious = QLog::OverrideThreadContext(name);
}

SmartZunProcessContextChanger::~SmartZunProcessContextChanger() { (void)QLog::OverrideThreadContext(mpPrevious); }

}  // namespace QLogRouter
