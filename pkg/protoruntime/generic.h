// The runtime's generic operations, to which the messages' bridge operations hand over.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/protoruntime/message.h"

namespace protoruntime {

// The generic writer: appends m's encoding (its own Size and writer) to out. On an error of the
// message's writer out is left as it was.
errors::Error Marshal(const Message& m, Bytes& out);

// The bridge writer without the deterministic flag: m written over the whole capacity of b (its
// old content dropped), and the written bytes returned. The runtime hands in a buffer whose
// capacity is m's size; a larger one works too, a smaller one grows to the size.
errors::Result<Bytes> MarshalIntoCapacity(const Message& m, Bytes b);

// The generic merge: src's encoding read into dst, so that dst gets src's members by the reader's
// merge rules. Both must be of one type (a broken invariant otherwise). Merging a message into
// itself is allowed.
errors::Error Merge(Message& dst, const Message& src);

// The generic drop of retained fields, in m and in every message it holds, at any depth.
void DiscardUnknown(Message& m);

}  // namespace protoruntime
