#pragma once

// Windows only: the fwpuclnt entry points the lock calls, as a table, so
// that a test can run the real translation into FWPM structures against a
// recording stand-in for the engine.

// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <memory>

#include "base/error.h"
#include "helperd/wfp_win.h"

namespace helperd::wfp {

struct EngineCalls {
  decltype(&FwpmEngineOpen0) engineOpen = nullptr;
  decltype(&FwpmEngineClose0) engineClose = nullptr;
  decltype(&FwpmTransactionBegin0) transactionBegin = nullptr;
  decltype(&FwpmTransactionCommit0) transactionCommit = nullptr;
  decltype(&FwpmTransactionAbort0) transactionAbort = nullptr;
  decltype(&FwpmProviderAdd0) providerAdd = nullptr;
  decltype(&FwpmProviderDeleteByKey0) providerDeleteByKey = nullptr;
  decltype(&FwpmSubLayerAdd0) subLayerAdd = nullptr;
  decltype(&FwpmSubLayerDeleteByKey0) subLayerDeleteByKey = nullptr;
  decltype(&FwpmFilterAdd0) filterAdd = nullptr;
  decltype(&FwpmFilterDeleteByKey0) filterDeleteByKey = nullptr;
  decltype(&FwpmFilterGetByKey0) filterGetByKey = nullptr;
  decltype(&FwpmFreeMemory0) freeMemory = nullptr;
};

// fwpuclnt.dll's own.
EngineCalls SystemEngineCalls();

// The lock's Api over `calls`: opens a dynamic and a persistent session.
base::Result<std::shared_ptr<Api>> OpenApiWith(const EngineCalls& calls);

// The keys our objects have, for a test to name them.
GUID ProviderKey(Store store);
GUID SubLayerKey(Store store);
GUID FilterKeyGuid(const FilterKey& key);

}  // namespace helperd::wfp
