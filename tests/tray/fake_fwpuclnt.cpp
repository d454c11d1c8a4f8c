// A stand-in for fwpuclnt.dll in the Wine prefix of the tray application's
// run (tests/tray/wine_tray_smoke.sh). Wine's own cannot open a filtering
// engine, so the real telvix-helper.exe would stop at start; with this one
// it serves the pipe, and its lock goes into an engine that only remembers
// which filters exist (nothing is filtered: that is proven on Linux in
// network namespaces and by the translation tests). Every call is logged
// to the file TELVIX_FAKE_WFP_LOG names, so the test sees what the lock did.
// clang-format off
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex mu;
std::set<std::string> filters, providers, sublayers;

std::string key(const GUID* g) {
  char s[64];
  std::snprintf(s, sizeof s, "%08lx-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g->Data1),
                g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                g->Data4[6], g->Data4[7]);
  return s;
}

void note(const std::string& line) {
  const char* path = std::getenv("TELVIX_FAKE_WFP_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

DWORD add(std::set<std::string>& set, const GUID* g, DWORD exists, const char* what) {
  std::lock_guard lock(mu);
  note(std::string(what) + " add " + key(g));
  return set.insert(key(g)).second ? ERROR_SUCCESS : exists;
}

DWORD remove(std::set<std::string>& set, const GUID* g, DWORD missing, const char* what) {
  std::lock_guard lock(mu);
  note(std::string(what) + " delete " + key(g));
  return set.erase(key(g)) != 0 ? ERROR_SUCCESS : missing;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    FwpmEngineOpen0(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0*, HANDLE* engine) {
  static int handles = 0;
  *engine = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(++handles));
  note("engine open");
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE) {
  note("engine close");
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE, UINT32) {
  note("transaction begin");
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE) {
  note("transaction commit");
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE) {
  note("transaction abort");
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE, const FWPM_PROVIDER0* p, PSECURITY_DESCRIPTOR) {
  return add(providers, &p->providerKey, FWP_E_ALREADY_EXISTS, "provider");
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE, const GUID* k) {
  return remove(providers, k, FWP_E_PROVIDER_NOT_FOUND, "provider");
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE, const FWPM_SUBLAYER0* s, PSECURITY_DESCRIPTOR) {
  return add(sublayers, &s->subLayerKey, FWP_E_ALREADY_EXISTS, "sublayer");
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE, const GUID* k) {
  return remove(sublayers, k, FWP_E_SUBLAYER_NOT_FOUND, "sublayer");
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE, const FWPM_FILTER0* f, PSECURITY_DESCRIPTOR, UINT64* id) {
  static UINT64 next = 0;
  if (id != nullptr) *id = ++next;
  return add(filters, &f->filterKey, FWP_E_ALREADY_EXISTS, "filter");
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE, const GUID* k) {
  return remove(filters, k, FWP_E_FILTER_NOT_FOUND, "filter");
}

__declspec(dllexport) DWORD WINAPI FwpmFilterGetByKey0(HANDLE, const GUID* k, FWPM_FILTER0** out) {
  std::lock_guard lock(mu);
  *out = nullptr;
  if (filters.count(key(k)) == 0) return FWP_E_FILTER_NOT_FOUND;
  *out = static_cast<FWPM_FILTER0*>(std::calloc(1, sizeof(FWPM_FILTER0)));
  if (*out != nullptr) (*out)->filterKey = *k;
  return ERROR_SUCCESS;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr) return;
  std::free(*p);
  *p = nullptr;
}

}  // extern "C"
