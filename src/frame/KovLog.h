#pragma once
// The guarded log call, the only way the system logs. The router's enabled
// flag is read first; only when it is on is the formatter taken and are the
// inserts evaluated. Each call passes the message argument as written
// (stringised) as the message's source form. Each statement fills a
// formatter of its own for its lifetime (QLog::FormatterScope), so an insert
// whose computation logs does not disturb the statement's inserts. A
// message written as a literal must name as many placeholders as the
// statement passes inserts; the build fails otherwise (frame/KovLogInsertCheck.h).
//
//   KOV_LOG_STRING(ErrorRouter, _T("KovJobManager::Add: failed."));
//   KOV_LOG_STRING(ErrorRouter, E_KOV_MAXJOBS_PER_SERVER_EXCEEDED);
//   KOV_LOG_MESSAGE(JobTraceRouter, _T("KovJobManager::Add: Adding Job:%1"),
//                   << KovFormat::Dec << lJobId);
//
// The first argument names a member of ModuleResources; the _ON forms take a
// router pointer (used by the display controllers with their own set).

#include "QBase/WideText.h"
#include "QLog/FormatterScope.h"
#include "QLog/Log.h"
#include "QResource/MessageFormatter.h"
#include "frame/KovLogInsertCheck.h"
#include "frame/ModuleResources.h"

#define KOV_ROUTER(member) (::QKovJobExec::detail::gRouters.member)

// The source form is stringised where the caller's argument first appears,
// before any macro in it (_T, _TEXT) is expanded.
#define KOV_LOG_STRING_SRC_(router, msg, source)                          \
  do {                                                                    \
    ::QLog::Router* const kovRouter_ = (router);                          \
    if (kovRouter_->IsEnabled()) ::QLog::LogString(kovRouter_, msg, source); \
  } while (0)

#define KOV_LOG_MESSAGE_SRC_(router, msg, source, inserts)                          \
  do {                                                                              \
    static_assert(::KovLogCheck::InsertsMatch(source, KOV_LOG_INSERT_COUNT_(inserts)), \
                  "the log message's placeholders and its inserts differ in number"); \
    ::QLog::Router* const kovRouter_ = (router);                                    \
    if (kovRouter_->IsEnabled()) {                                                  \
      const ::QLog::FormatterScope kovFormatterScope_;                              \
      ::QResource::MessageFormatter& kovFormatter_ = kovFormatterScope_.Get();      \
      kovFormatter_ inserts;                                                        \
      ::QLog::LogMessage(kovRouter_, msg, kovFormatter_, source);                   \
    }                                                                               \
  } while (0)

#define KOV_LOG_STRING_ON(router, msg) KOV_LOG_STRING_SRC_(router, msg, #msg)
#define KOV_LOG_MESSAGE_ON(router, msg, inserts) KOV_LOG_MESSAGE_SRC_(router, msg, #msg, inserts)
#define KOV_LOG_STRING(member, msg) KOV_LOG_STRING_SRC_(KOV_ROUTER(member), msg, #msg)
#define KOV_LOG_MESSAGE(member, msg, inserts) KOV_LOG_MESSAGE_SRC_(KOV_ROUTER(member), msg, #msg, inserts)

// True when the module router `member` is enabled; for blocks of several
// lines that share one test.
#define KOV_LOG_ENABLED(member) (KOV_ROUTER(member)->IsEnabled())
