// The keyring contract against the in-memory keyring the other tests use,
// so a fake that drifts from the real backends fails here.
#include "support/fake_kv.h"
#include "support/kv_contract.h"

namespace testsupport {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, KvContract,
                         ::testing::Values(KvBackend{"Memory", [] { return std::make_shared<MemoryKv>(); }}),
                         kvBackendName);

}  // namespace
}  // namespace testsupport
