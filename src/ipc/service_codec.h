#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

// The service's half of the wire: requests read, replies written. The
// client's half (EncodeRequest, DecodeResponse) is in protocol.h.
namespace ipc {

// Decodes one request line (without its line feed). Member names match
// ignoring case; a member the request records do not list is refused at
// any depth, as is anything after the one JSON object. "policy" is kept as
// its compact JSON text for the lock vocabulary's own strict decoder. The
// error text says what is wrong, for the reply.
base::Result<Request> DecodeRequest(std::string_view line);

// Overwrites the secrets a request carries (tunnel secrets, the machine
// certificate and its passphrase) once it has been acted on.
void WipeSecrets(Request& r);

// One reply line without its line feed: "v", "ok", then only the members
// that are set, in the order of the Response record.
std::string EncodeResponse(const Response& r);

}  // namespace ipc
