#pragma once
// The host's configuration interfaces as the system reads them. The host
// implements them; they are COM-style: reference counted (IUnknown), every
// operation returns a result code, text comes back as a BSTR that the reader
// frees, an interface handed out carries one reference that the reader
// releases, and collection indices are 1-based. They are written in the
// vocabulary of ComTypes.h alone, so they need no library of ours; a reader
// frees their text with the COM support library's SysFreeString.
//
// Thread safety is the host's; the system reads the configuration from the
// threads that call it (start-up, settings lookups from any thread).

#include <cstdint>

#include "KovInterfaces/ComTypes.h"

class ICZunQueue;

// The logging context of a job (who asked for it, on whose behalf).
class ICZunProcessContext : public IUnknown {
 public:
  virtual HRESULT get_Name(BSTR* pName) = 0;
};

// A queue configuration: its name and thread parameters.
class ICZunQueue : public IUnknown {
 public:
  virtual HRESULT get_Name(BSTR* pName) = 0;
  virtual HRESULT get_MinThreads(int32_t* pValue) = 0;
  virtual HRESULT get_MaxThreads(int32_t* pValue) = 0;
  // The number of threads the queue starts with.
  virtual HRESULT get_Threads(int32_t* pValue) = 0;
};

class ICZunTask : public IUnknown {
 public:
  // The name of a job task of the registry.
  virtual HRESULT get_Name(BSTR* pName) = 0;
};

class ICZunTaskList : public IUnknown {
 public:
  virtual HRESULT Count(int32_t* pCount) = 0;
  virtual HRESULT ItemByIndex(int32_t index, ICZunTask** ppTask) = 0;
};

class ICZunProcessingUnit : public IUnknown {
 public:
  virtual HRESULT get_Name(BSTR* pName) = 0;
  virtual HRESULT get_Tasks(ICZunTaskList** ppTasks) = 0;
  // The processing unit's queue configuration.
  virtual HRESULT get_Queue(ICZunQueue** ppQueue) = 0;
};

class ICZunProcessingUnits : public IUnknown {
 public:
  virtual HRESULT Count(int32_t* pCount) = 0;
  virtual HRESULT ItemByIndex(int32_t index, ICZunProcessingUnit** ppUnit) = 0;
};

class ICZunServerDef : public IUnknown {
 public:
  virtual HRESULT get_ProcessingUnits(ICZunProcessingUnits** ppUnits) = 0;
  virtual HRESULT get_NumericSetting(int32_t id, int32_t* pValue) = 0;
};

// A project as the host describes it.
class ICZunProjectReference : public IUnknown {
 public:
  virtual HRESULT get_NumericProjectSetting(int32_t id, int32_t* pValue) = 0;
};

// The object information of a configuration object: its GUID.
class ICZunObjectInfo : public IUnknown {
 public:
  virtual HRESULT get_Guid(GUID* pGuid) = 0;
};

// A database role: its id, object information and queue configuration.
class ICZunDBRole : public IUnknown {
 public:
  virtual HRESULT get_Id(int32_t* pId) = 0;
  // The interface query for the role's object information; E_NOINTERFACE
  // when the role offers none.
  virtual HRESULT QueryObjectInfo(ICZunObjectInfo** ppInfo) = 0;
  virtual HRESULT get_Queue(ICZunQueue** ppQueue) = 0;
};
